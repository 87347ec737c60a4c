// Lossless TIFF pages through libtiff, over a file in memory.
#include "scan/TiffPageEncoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <tiffio.h>

namespace vlpt {

// libtiff writes through the procedures below into `File`; its messages go to `Message` instead
// of stderr (per file, not through the process-wide handlers).
struct TTiffPageEncoder::TState {
    // Serves libtiff as its file: Read, Write, Seek and Size work on this string, with Position as
    // the file offset.
    std::string File;
    std::uint64_t Position = 0;
    // The first error libtiff reported, empty until then; Fail prefers it to its fallback text.
    std::string Message;
    TIFFOpenOptions* Options = nullptr;
    TIFF* Tiff = nullptr;
    std::vector<std::uint8_t> Row;
    std::uint32_t NextRow = 0;

    ~TState()
    {
        // TIFFClose may still write through the procedures below, which is possible here because
        // the members outlive the destructor's body. This also cleans up when the encoder's
        // constructor throws halfway.
        if (Tiff)
            TIFFClose(Tiff);
        if (Options)
            TIFFOpenOptionsFree(Options);
    }

    [[noreturn]] void Fail(const char* fallback) const
    {
        throw std::runtime_error(Message.empty() ? std::string(fallback) : Message);
    }

    static int Error(TIFF*, void* user, const char* module, const char* format, va_list arguments)
    {
        auto& state = *static_cast<TState*>(user);
        // Longer messages are cut to 511 characters.
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        // libtiff's C code is the caller, so no exception may pass through it; without memory for
        // the message, Fail uses its fallback. Only the first error is kept, as later ones tend to
        // follow from it.
        try {
            if (state.Message.empty())
                state.Message = module && *module ? std::string(module) + ": " + text : std::string(text);
        } catch (const std::bad_alloc&) {
        }
        // Nonzero tells libtiff that the message is dealt with, so the process-wide handler is not
        // called.
        return 1;
    }
    static int Warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

    static TState& Of(thandle_t handle) { return *static_cast<TState*>(handle); }
    static tmsize_t Read(thandle_t handle, void* buffer, tmsize_t size)
    {
        TState& state = Of(handle);
        // A position at or past the end reads as end of file; this also keeps the subtraction
        // below from wrapping.
        if (size < 0 || state.Position >= state.File.size())
            return 0;
        const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), state.File.size() - state.Position);
        std::memcpy(buffer, state.File.data() + state.Position, count);
        state.Position += count;
        return static_cast<tmsize_t>(count);
    }
    static tmsize_t Write(thandle_t handle, void* buffer, tmsize_t size)
    {
        TState& state = Of(handle);
        if (size < 0)
            return -1;
        const auto count = static_cast<std::uint64_t>(size);
        try {
            // Grows only by what is lacking: with 100 bytes in the file, 20 bytes written at 90
            // make it 110, while a write inside it keeps the size. A gap left by seeking past the
            // end is filled with zeros.
            if (state.File.size() < state.Position + count)
                state.File.resize(state.Position + count);
        } catch (const std::bad_alloc&) {
            // Running out of memory is reported the way a failed disk write would be, since the
            // exception must not reach libtiff.
            return -1;
        }
        std::memcpy(state.File.data() + state.Position, buffer, count);
        state.Position += count;
        return size;
    }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence)
    {
        TState& state = Of(handle);
        std::uint64_t base = 0;
        // SEEK_SET keeps base 0. toff_t is unsigned, so a step back arrives as a huge number and
        // the addition wraps to the right place: -8 from 100 gives 92.
        if (whence == SEEK_CUR)
            base = state.Position;
        else if (whence == SEEK_END)
            base = state.File.size();
        state.Position = base + offset;
        return state.Position;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t handle) { return Of(handle).File.size(); }
    // 0 means the file cannot be mapped, so libtiff goes through Read instead.
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}
};

TTiffPageEncoder::TTiffPageEncoder(const TPageGeometry& geometry)
    : m_state(std::make_unique<TState>())
{
    ReserveOutput(m_state->File, geometry);
    TState& state = *m_state;
    state.Options = TIFFOpenOptionsAlloc();
    if (!state.Options)
        throw std::runtime_error("The TIFF encoder cannot be created");
    // Set before the open call, so that a failure to open already has its message. The handlers
    // keep the address of the state, which stays put behind m_state.
    TIFFOpenOptionsSetErrorHandlerExtR(state.Options, &TState::Error, &state);
    TIFFOpenOptionsSetWarningHandlerExtR(state.Options, &TState::Warning, &state);
    state.Tiff = TIFFClientOpenExt("page", "w", &state, &TState::Read, &TState::Write, &TState::Seek, &TState::Close,
                                   &TState::Size, &TState::Map, &TState::Unmap, state.Options);
    if (!state.Tiff)
        state.Fail("The TIFF encoder cannot be created");

    TIFF* tiff = state.Tiff;
    // The order matters: the predictor tag exists only once LZW is chosen, and
    // TIFFDefaultStripSize works out the rows per strip from the size and sample fields set before
    // it. The chain stops at the first refusal.
    const bool set = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, geometry.Width)
                  && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, geometry.Height)
                  && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8)
                  && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, geometry.Channels)
                  && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, geometry.Channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB)
                  && TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)
                  && TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW)
                  && TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL)
                  && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    if (!set)
        state.Fail("The TIFF encoder refused the page");
    // An unknown resolution (0) writes no tags. The results are not checked, so a refused
    // resolution does not fail the page.
    if (geometry.Resolution > 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(geometry.Resolution));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(geometry.Resolution));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    // One row in bytes: 2480 pixels of RGB take 7440. WriteRow copies exactly this many, so its
    // caller must supply them.
    state.Row.resize(static_cast<std::size_t>(geometry.Width) * static_cast<std::size_t>(geometry.Channels));
}

TTiffPageEncoder::~TTiffPageEncoder() = default;

void TTiffPageEncoder::WriteRow(const std::uint8_t* samples)
{
    TState& state = *m_state;
    // The predictor works on the row in place: it gets a copy.
    std::copy_n(samples, state.Row.size(), state.Row.begin());
    if (TIFFWriteScanline(state.Tiff, state.Row.data(), state.NextRow, 0) != 1)
        state.Fail("The TIFF encoder could not write a row");
    ++state.NextRow;
}

std::string TTiffPageEncoder::Finish()
{
    TState& state = *m_state;
    if (!state.Tiff)
        return std::move(state.File);
    // Flushed separately because TIFFClose returns nothing: a failure to write the last strip or
    // the directory would go unnoticed there.
    if (TIFFFlush(state.Tiff) != 1)
        state.Fail("The TIFF encoder could not finish the page");
    TIFF* tiff = state.Tiff;
    // Cleared first so that ~TState does not close it a second time. The file is moved out only
    // after TIFFClose, which still works on it.
    state.Tiff = nullptr;
    TIFFClose(tiff);
    return std::move(state.File);
}

} // namespace vlpt
