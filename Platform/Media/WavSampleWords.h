#pragma once

// What the decoder takes a WAV's or an AIFF's sample bytes for.

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarvello::ffmpeg {

// A WAV's samples as its format states them, as every direct reader of the
// bytes reads them. A WAVE_FORMAT_EXTENSIBLE file states the size of its
// sample words and, apart, how many of their bits are valid; the library
// takes the valid bits for the word size (16 valid bits in 24-bit words read
// as half as many samples again, of noise): the words are read as the
// container's integers, the valid bits at the top. And a frame is one word a
// channel, also when the header's frame size says otherwise. Reads the first
// "fmt " chunk of the RIFF file open at `fd` (its position is left alone);
// call between opening the input and reading its stream information. False
// for samples no reading can be vouched for (24-bit integers stated in 4-byte
// words without an EXTENSIBLE header), which no reader is to take.
bool readWavSamplesAsTheirFormat(AVFormatContext* input, int fd);

// An AIFF-C file whose samples are "sowt" holds little-endian integers of the
// sample size its COMM chunk states; the library reads every such file as
// 16-bit words (8-bit samples as half as many, 24-bit as half as many again,
// of noise): the words are read as the stated size, in whole bytes, as every
// direct reader of the bytes reads them. Call where
// readWavSamplesAsTheirFormat is called.
void readAiffSamplesAsTheirFormat(AVFormatContext* input, int fd);

// Whether a WAV input just opened reads as compressed sound carried in its
// samples (IEC 61937 bursts, or raw DTS or AC-3 words), not as the samples.
bool readsCodedSound(const AVFormatContext* input);

}  // namespace tarvello::ffmpeg
