/*
 * Moves samples from reader outputs into writer inputs, then finishes the writer or tears the
 * reader and writer down. For each box a run is started on a lane while the calling thread waits
 * on a future; the pumping body and the stop handler compete for the one continuation in the gate,
 * and whoever takes it decides how the run ends. Picture alone takes a single run; with sound
 * beside it, the runs go side by side and the earliest error is rethrown after the last one has
 * ended. Finishing a conversion needs a completed reader, so it comes after the pumps.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <future>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Resources/ContinuationGate.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/ErsterGewinnt.h"
#include "Tarvello/Media/Video/LaneCall.h"
#include "Tarvello/Media/Video/VideoConverter.h"

namespace tarvello::VideoConverter {

namespace {

// Finishes the writer on the primary lane; the failure text when it did not complete.
std::optional<std::string> finishWriter(const WriterBox& writer, MediaIO::Session& session) {
    // The status below is read once this call has returned; the writer itself is finished on the
    // lane, like its other work.
    callOnLane(session.lane(), [&] { writer.writer->finishWriting(); });
    if (writer.writer->status() == MovieWriter::Status::completed) return std::nullopt;
    return writer.writer->errorText().value_or(localized("error.writer.notFinished"));
}

// A stop travels as an ordinary MuxError, so a waiting caller gets it the same way as a write
// failure.
std::exception_ptr cancellation() { return std::make_exception_ptr(MuxError(MuxError::Case::cancelled)); }

// Lets an input run its blocks on the given lane. The lane is held by reference and must outlive
// the executor.
MovieWriter::Executor executorOf(MediaIO::Lane& lane) {
    return [&lane](std::function<void()> block) { lane.submit(std::move(block)); };
}

// One run of a pump: armed, pumping, finished. Whoever takes the continuation
// out of the gate (the body on the lane or the stop handler) resumes it, once.
class PumpRun {
public:
    PumpRun(BoxPtr box, MediaIO::Lane& lane, StopFlagPtr flag, std::function<void(double)> progress,
            std::stop_token stop, std::function<void(std::exception_ptr)> onError = {})
        : box_(std::move(box)), lane_(lane), flag_(std::move(flag)), progress_(std::move(progress)),
          stop_(std::move(stop)), onError_(std::move(onError)) {}

    // The order of steps matters: stop handler, gate, stop check, data request. A stop before
    // arming finds no continuation in the handler and is caught by the check; a later one is
    // settled by the handler itself.
    void start() {
        // The blocks below capture these shared copies instead of this, so one that is still
        // queued when the run is destroyed touches none of its members. The lane goes in as a bare
        // pointer and has to live longer.
        auto gate = gate_;
        auto flag = flag_;
        auto input = box_->input;
        MediaIO::Lane* lane = &lane_;
        // Registered before the gate is armed: a stop now is seen by the check below.
        handler_.emplace(stop_, std::function<void()>([gate, flag, input, lane] {
                             // Set before the gate is tried, so a body in the middle of its loop
                             // stops at its next turn.
                             flag->set();
                             auto continuation = gate->take();
                             // Nothing to take means that the body has already ended the run, or
                             // that the gate is not armed yet.
                             if (!continuation) return;
                             // The input is marked finished on its own lane, never on the stopping thread.
                             lane->submit([input] { input->markAsFinished(); });
                             // The waiting thread may wake before the block above has run; that
                             // block keeps the input alive by its own copy.
                             continuation(cancellation());
                         }));
        // Shared because std::function needs a callable that can be copied, and a promise can only
        // be moved.
        auto promise = std::make_shared<std::promise<void>>();
        done_ = promise->get_future();
        gate_->arm([promise, onError = onError_](std::exception_ptr error) {
            // Reported before the promise is set, so the error is already recorded when wait
            // returns. runPumps relies on this when it reads the first error.
            if (error && onError) onError(error);
            if (error) promise->set_exception(error);
            else promise->set_value();
        });
        // The input is not asked for data on this path, so no body starts for a run that was
        // stopped early.
        if (stop_.stop_requested()) {
            if (auto continuation = gate_->take()) continuation(cancellation());
            return;
        }
        // The block ends without touching the gate when the input is full, and counts on being
        // called again when there is room.
        input->requestMediaDataWhenReady(executorOf(lane_), [gate, flag, box = box_, progress = progress_] {
            body(*gate, *flag, *box, progress);
        });
    }

    // Blocks until the continuation has been resumed and rethrows its error. The future gives its
    // result once, so a second call is not allowed.
    void wait() {
        done_.get();
    }

private:
    // Pumps until the input is full or the run ends. Each ending takes the continuation first and
    // marks the input finished only if it got it; otherwise the stop handler has already seen to
    // both.
    static void body(ContinuationGate& gate, const StopFlag& flag, const Box& box,
                     const std::function<void(double)>& progress) {
        MovieWriter::Input& input = *box.input;
        if (!input.isReadyForMoreMediaData()) return;
        while (true) {
            if (flag.isSet()) {
                if (auto continuation = gate.take()) {
                    input.markAsFinished();
                    continuation(cancellation());
                }
                return;
            }
            auto sample = box.output->copyNextSampleBuffer();
            // No further sample counts as a regular end here, even if the reader broke off.
            // finishConversion tells the two apart by the reader's status.
            if (!sample) {
                if (auto continuation = gate.take()) {
                    input.markAsFinished();
                    continuation(nullptr);
                }
                return;
            }
            // Progress follows the time of the sample as it was read, before any reordering and
            // before it is written.
            progress(sample->presentationTime.seconds());
            if (box.positions.order) {
                sample = box.positions.ordered(std::move(*sample));
                if (!sample) {
                    if (auto continuation = gate.take()) {
                        input.markAsFinished();
                        continuation(std::make_exception_ptr(MuxError::writerFailed(localized("error.sampleWriteFailed"))));
                    }
                    return;
                }
            }
            // The expected size is rounded, then compared exactly: 1919.6 becomes 1920, and a
            // picture 1919 wide ends the run with an error. Samples without a picture are not
            // measured.
            if (box.expectedVideoSize && sample->hasImage()) {
                const auto width = std::int64_t(std::round(box.expectedVideoSize->width));
                const auto height = std::int64_t(std::round(box.expectedVideoSize->height));
                if (sample->imageWidth() != width || sample->imageHeight() != height) {
                    auto text = localizedFormat("error.video.readerSizeMismatch",
                                                {std::to_string(sample->imageWidth()),
                                                 std::to_string(sample->imageHeight()), std::to_string(width),
                                                 std::to_string(height)});
                    if (auto continuation = gate.take()) {
                        input.markAsFinished();
                        continuation(std::make_exception_ptr(MuxError::writerFailed(text)));
                    }
                    return;
                }
            }
            if (!input.append(*sample)) {
                if (auto continuation = gate.take()) {
                    input.markAsFinished();
                    continuation(std::make_exception_ptr(MuxError::writerFailed(localized("error.sampleWriteFailed"))));
                }
                return;
            }
            // Leaving here keeps the continuation in the gate, so the run stays open for the next
            // call.
            if (!input.isReadyForMoreMediaData()) return;
        }
    }

    BoxPtr box_;
    MediaIO::Lane& lane_;
    StopFlagPtr flag_;
    std::function<void(double)> progress_;
    std::stop_token stop_;
    std::function<void(std::exception_ptr)> onError_;
    std::shared_ptr<ContinuationGate> gate_ = std::make_shared<ContinuationGate>();
    std::future<void> done_;
    // Declared last and so destroyed first: its destructor waits for a handler running on another
    // thread while the other members still exist.
    std::optional<std::stop_callback<std::function<void()>>> handler_;
};

}  // namespace

// Pairs inputs and outputs by position, as far as the shorter list goes: three inputs and two
// outputs give two boxes.
std::vector<BoxPtr> boxes(const std::vector<std::shared_ptr<MovieWriter::Input>>& inputs,
                          const std::vector<std::shared_ptr<MovieReader::Output>>& outputs) {
    std::vector<BoxPtr> result;
    for (std::size_t i = 0; i < std::min(inputs.size(), outputs.size()); ++i)
        result.push_back(std::make_shared<const Box>(Box{inputs[i], outputs[i], std::nullopt}));
    return result;
}

void pump(const BoxPtr& box, MediaIO::Lane& lane, const StopFlagPtr& abgebrochen,
          const std::function<void(double)>& progress, std::stop_token stop) {
    PumpRun run(box, lane, abgebrochen, progress, std::move(stop));
    run.start();
    run.wait();
}

void runPumps(const BoxPtr& video, MediaIO::Session& session, const StopFlagPtr& videoFlag,
              const std::vector<BoxPtr>& audio, const std::vector<StopFlagPtr>& audioFlags, const Progress& progress,
              double totalSeconds, std::stop_token stop) {
    // The lower bound keeps the division below from dividing by zero. With a total of 10 seconds,
    // a sample at 12 gives 1.2 and is reported as 1.0.
    const double total = totalSeconds > 0.001 ? totalSeconds : 0.001;
    std::function<void(double)> scaled = [progress, total](double seconds) {
        double fraction = seconds / total;
        if (progress) progress(fraction > 1 ? 1.0 : fraction);
    };
    // Without sound the single run's error comes straight out of pump, and the session's list of
    // lanes is not consulted.
    if (audio.empty()) {
        pump(video, session.lane(), videoFlag, scaled, stop);
        return;
    }
    // Picture and sound need a queue each: two sound tracks with two requested queues give 3 > 2
    // and are refused before anything starts.
    if (session.lanes().empty() || std::int64_t(audio.size()) + 1 > session.requestedQueues() ||
        audioFlags.size() < audio.size())
        throw std::logic_error("VideoConverter.runPumps: lanes or stop flags missing");
    // The first error in time wins; the other pumps still run to their own end.
    auto firstError = std::make_shared<ErsterGewinnt<std::exception_ptr>>();
    auto keep = [firstError](std::exception_ptr error) { firstError->liefere(error); };
    std::vector<std::unique_ptr<PumpRun>> runs;
    runs.push_back(std::make_unique<PumpRun>(video, session.lane(), videoFlag, scaled, stop, keep));
    const auto& lanes = session.lanes();
    // Sound starts at the second lane and wraps round: with three lanes, tracks 0, 1 and 2 go to
    // lanes 1, 2 and 0. Its empty progress function leaves the display to the picture.
    for (std::size_t i = 0; i < audio.size(); ++i)
        runs.push_back(std::make_unique<PumpRun>(audio[i], *lanes[(i + 1) % lanes.size()], audioFlags[i],
                                                 [](double) {}, stop, keep));
    // All runs start before the first wait; otherwise they would run one after another.
    for (auto& run : runs) run->start();
    for (auto& run : runs) {
        // The error is dropped here because keep has already received it, and the remaining runs
        // must still be waited for.
        try {
            run->wait();
        } catch (...) {
        }
    }
    if (firstError->istGeliefert()) std::rethrow_exception(firstError->wert());
}

// The reader is judged before the writer is finished, so a source read only in part does not end
// as a completed file. A status other than failed or completed counts as cancelled.
void finishConversion(const ReaderBox& reader, const WriterBox& writer, MediaIO::Session& session) {
    switch (reader.reader->status()) {
    case MovieReader::Status::failed:
        throw MuxError::readerFailed(reader.reader->errorText().value_or(localized("error.reader.generic")));
    case MovieReader::Status::completed: break;
    default: throw MuxError(MuxError::Case::cancelled);
    }
    if (auto failure = finishWriter(writer, session)) throw MuxError::writerFailed(*failure);
}

// On failure the text is fetched first, then the writer is cancelled and the session closed before
// the throw. On success the session stays open.
void finishWriterOnly(const WriterBox& writer, MediaIO::Session& session) {
    auto failure = finishWriter(writer, session);
    if (!failure) return;
    endWriterOnly(writer, session);
    throw MuxError::writerFailed(*failure);
}

void endWriterOnly(const WriterBox& writer, MediaIO::Session& session) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The block holds its own copy of the writer box and shares the promise. A completed writer is
    // not cancelled.
    session.lane().submit([writer, done] {
        if (writer.writer->status() != MovieWriter::Status::completed) writer.writer->cancelWriting();
        done->set_value();
    });
    // Closed only after the block has been handed in; the wait then holds the caller until it has
    // run.
    session.close();
    finished.wait();
}

void endConversion(const ReaderBox& reader, const WriterBox& writer, MediaIO::Session& session,
                   const std::vector<StopFlagPtr>& flags) {
    // The flags come before the reader is cancelled, so that a pump whose read returns early finds
    // its flag set at the next turn.
    for (const auto& flag : flags)
        if (flag) flag->set();
    // A read blocked in the library returns at once; the reader is closed on the lane below.
    if (reader.reader) reader.reader->cancelReading();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    session.afterAllLanes([reader, writer, done] {
        // Reader and writer are checked for null, so this also serves a conversion that got only
        // one of them.
        if (reader.reader) reader.reader->cancelReading();
        if (writer.writer && writer.writer->status() != MovieWriter::Status::completed) writer.writer->cancelWriting();
        done->set_value();
    });
    session.close();
    finished.wait();
}

}  // namespace tarvello::VideoConverter
