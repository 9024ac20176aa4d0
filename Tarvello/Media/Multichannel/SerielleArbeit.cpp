#include "Tarvello/Media/Multichannel/SerielleArbeit.h"

#include <chrono>
#include <system_error>

namespace tarvello {

SerielleArbeit::SerielleArbeit(std::size_t tiefe) : z_(std::make_shared<Zustand>(tiefe == 0 ? 1 : tiefe)) {
    try {
        faden_ = std::thread([z = z_] { laufe(*z); });
    } catch (const std::system_error&) {
        // No thread to be had: the work runs on the giver's thread.
    }
}

SerielleArbeit::~SerielleArbeit() {
    {
        std::lock_guard lock(z_->mutex);
        z_->ende = true;
        z_->warteschlange.clear();
    }
    z_->signal.notify_all();
    if (faden_.joinable()) faden_.join();
}

bool SerielleArbeit::beende(std::chrono::milliseconds frist) {
    std::deque<std::function<void()>> verworfen;  // let go outside the lock
    std::unique_lock lock(z_->mutex);
    z_->ende = true;
    verworfen.swap(z_->warteschlange);
    z_->signal.notify_all();
    if (!faden_.joinable()) return true;
    const bool zuEnde = z_->signal.wait_for(lock, frist, [this] { return z_->fadenZuEnde; });
    lock.unlock();
    if (zuEnde)
        faden_.join();
    else
        faden_.detach();
    return zuEnde;
}

void SerielleArbeit::gib(std::function<void()> aufgabe) {
    if (!faden_.joinable()) {
        if (!z_->fehler && !z_->ende) {
            try {
                aufgabe();
            } catch (...) {
                z_->fehler = std::current_exception();
            }
        }
        return;
    }
    std::unique_lock lock(z_->mutex);
    z_->signal.wait(lock, [this] { return z_->warteschlange.size() < z_->tiefe; });
    if (z_->fehler || z_->ende) return;
    z_->warteschlange.push_back(std::move(aufgabe));
    lock.unlock();
    z_->signal.notify_all();
}

void SerielleArbeit::warte() {
    std::unique_lock lock(z_->mutex);
    z_->signal.wait(lock, [this] { return z_->warteschlange.empty() && !z_->beschaeftigt; });
    if (z_->fehler) std::rethrow_exception(z_->fehler);
}

bool SerielleArbeit::warte(const std::function<bool()>& angehalten) {
    std::unique_lock lock(z_->mutex);
    while (!z_->signal.wait_for(lock, std::chrono::milliseconds(50),
                                [this] { return z_->warteschlange.empty() && !z_->beschaeftigt; })) {
        lock.unlock();
        const bool halt = angehalten();
        lock.lock();
        if (halt) return false;
    }
    if (z_->fehler) std::rethrow_exception(z_->fehler);
    return true;
}

void SerielleArbeit::laufe(Zustand& z) {
    std::unique_lock lock(z.mutex);
    while (true) {
        z.signal.wait(lock, [&z] { return z.ende || !z.warteschlange.empty(); });
        if (z.ende) break;
        auto aufgabe = std::move(z.warteschlange.front());
        z.warteschlange.pop_front();
        z.beschaeftigt = true;
        lock.unlock();
        z.signal.notify_all();
        std::exception_ptr fehler;
        if (!z.fehler) {
            try {
                aufgabe();
            } catch (...) {
                fehler = std::current_exception();
            }
        }
        // What the task held goes before its end is told.
        aufgabe = nullptr;
        lock.lock();
        z.beschaeftigt = false;
        if (fehler && !z.fehler) {
            z.fehler = fehler;
            z.warteschlange.clear();
        }
        z.signal.notify_all();
    }
    z.fadenZuEnde = true;
    z.signal.notify_all();
}

std::shared_ptr<const std::vector<float>> Puffervorrat::kopie(const float* samples, std::size_t count) {
    std::unique_ptr<std::vector<float>> puffer;
    {
        std::lock_guard lock(lager_->mutex);
        if (!lager_->frei.empty()) {
            puffer = std::move(lager_->frei.back());
            lager_->frei.pop_back();
        }
    }
    if (!puffer) puffer = std::make_unique<std::vector<float>>();
    puffer->assign(samples, samples + count);
    // Should the pointer's own bookkeeping not be had, the deleter takes the buffer back at once.
    return std::shared_ptr<const std::vector<float>>(puffer.release(), [lager = lager_](const std::vector<float>* p) {
        std::unique_ptr<std::vector<float>> zurueck(const_cast<std::vector<float>*>(p));
        try {
            std::lock_guard lock(lager->mutex);
            lager->frei.push_back(std::move(zurueck));
        } catch (...) {
            // Not kept: freed here instead.
        }
    });
}

void Puffervorrat::freigeben() {
    std::vector<std::unique_ptr<std::vector<float>>> frei;
    {
        std::lock_guard lock(lager_->mutex);
        frei.swap(lager_->frei);
    }
}

}  // namespace tarvello
