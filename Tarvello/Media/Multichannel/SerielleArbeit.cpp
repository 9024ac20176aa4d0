#include "Tarvello/Media/Multichannel/SerielleArbeit.h"

#include <chrono>
#include <system_error>

namespace tarvello {

SerielleArbeit::SerielleArbeit(std::size_t tiefe) : tiefe_(tiefe == 0 ? 1 : tiefe) {
    try {
        faden_ = std::thread([this] { laufe(); });
    } catch (const std::system_error&) {
        // No thread to be had: the work runs on the giver's thread.
    }
}

SerielleArbeit::~SerielleArbeit() {
    {
        std::lock_guard lock(mutex_);
        ende_ = true;
        warteschlange_.clear();
    }
    signal_.notify_all();
    if (faden_.joinable()) faden_.join();
}

void SerielleArbeit::gib(std::function<void()> aufgabe) {
    if (!faden_.joinable()) {
        if (!fehler_) {
            try {
                aufgabe();
            } catch (...) {
                fehler_ = std::current_exception();
            }
        }
        return;
    }
    std::unique_lock lock(mutex_);
    signal_.wait(lock, [this] { return warteschlange_.size() < tiefe_; });
    if (fehler_) return;
    warteschlange_.push_back(std::move(aufgabe));
    lock.unlock();
    signal_.notify_all();
}

void SerielleArbeit::warte() {
    std::unique_lock lock(mutex_);
    signal_.wait(lock, [this] { return warteschlange_.empty() && !beschaeftigt_; });
    if (fehler_) std::rethrow_exception(fehler_);
}

bool SerielleArbeit::warte(const std::function<bool()>& angehalten) {
    std::unique_lock lock(mutex_);
    while (!signal_.wait_for(lock, std::chrono::milliseconds(50), [this] { return warteschlange_.empty() && !beschaeftigt_; })) {
        lock.unlock();
        const bool halt = angehalten();
        lock.lock();
        if (halt) return false;
    }
    if (fehler_) std::rethrow_exception(fehler_);
    return true;
}

void SerielleArbeit::laufe() {
    std::unique_lock lock(mutex_);
    while (true) {
        signal_.wait(lock, [this] { return ende_ || !warteschlange_.empty(); });
        if (ende_) return;
        auto aufgabe = std::move(warteschlange_.front());
        warteschlange_.pop_front();
        beschaeftigt_ = true;
        lock.unlock();
        signal_.notify_all();
        std::exception_ptr fehler;
        if (!fehler_) {
            try {
                aufgabe();
            } catch (...) {
                fehler = std::current_exception();
            }
        }
        lock.lock();
        beschaeftigt_ = false;
        if (fehler && !fehler_) {
            fehler_ = fehler;
            warteschlange_.clear();
        }
        signal_.notify_all();
    }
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
