/*
 * Helpers for tests that need files on disk: the WAV writer works out its sizes first, so header
 * and samples go out in one forward pass.
 */
#include "WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace testaudio {

namespace {

// Low byte first, as RIFF requires, whatever the byte order of the machine.
void put16(std::FILE *f, uint16_t v) { std::fputc(v & 0xff, f); std::fputc(v >> 8, f); }
void put32(std::FILE *f, uint32_t v) { put16(f, v & 0xffff); put16(f, v >> 16); }

}

bool
writeWav(const std::string &path, const std::vector<std::vector<float>> &channels, int rate)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    size_t frames = 0;
    for (const auto &c : channels) frames = std::max(frames, c.size());
    const uint16_t nch = uint16_t(channels.size());
    const uint32_t dataBytes = uint32_t(frames * nch * 2);
    std::fwrite("RIFF", 1, 4, f);
    // Counts what follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data chunk
    // header, then the samples.
    put32(f, 36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1);
    put16(f, nch);
    put32(f, uint32_t(rate));
    put32(f, uint32_t(rate) * nch * 2);
    put16(f, uint16_t(nch * 2));
    put16(f, 16);
    std::fwrite("data", 1, 4, f);
    put32(f, dataBytes);
    for (size_t i = 0; i < frames; ++i) {
        for (const auto &c : channels) {
            float v = i < c.size() ? c[i] : 0.0f;
            // Without the clamp, 1.5 would scale past the int16_t range; here it becomes 32767,
            // and -1.0 becomes -32767.
            v = std::max(-1.0f, std::min(1.0f, v));
            put16(f, uint16_t(int16_t(std::lrint(v * 32767.0f))));
        }
    }
    return std::fclose(f) == 0;
}

std::string
scratchDir(const std::string &name)
{
    const std::filesystem::path dir = std::filesystem::path(DUETTO_BINARY_DIR) / "test-scratch" / name;
    // Deletes what an earlier call with this name left, so tests running together need different
    // names.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}
