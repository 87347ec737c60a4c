// JPEG pages through libjpeg, written straight into the page's bytes.
#include "scan/JpegPageEncoder.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>

namespace vlpt {

namespace {

constexpr int kQuality = 100;
// Size of the staging buffer: libjpeg fills Buffer, and each full chunk is appended to Output,
// followed by a last partial one when the image ends.
constexpr std::size_t kChunk = 256 * 1024;

} // namespace

// libjpeg reports failures by calling error_exit, which must not return: it jumps back to the
// operation that called into the library, which throws from there (no C++ frame is skipped).
struct TJpegPageEncoder::TState {
    jpeg_compress_struct Compress{};
    jpeg_error_mgr Errors{};
    jpeg_destination_mgr Destination{};
    std::jmp_buf Jump{};
    char Message[JMSG_LENGTH_MAX] = {};
    // Set once jpeg_create_compress has returned, so the destructor does not hand libjpeg a
    // structure it never initialised.
    bool Created = false;
    bool Finished = false;
    std::string Output;
    JOCTET Buffer[kChunk];

    ~TState()
    {
        if (Created)
            jpeg_destroy_compress(&Compress);
    }

    static TState& Of(j_common_ptr info) { return *static_cast<TState*>(info->client_data); }

    // The text goes into a fixed array, so the message needs no string allocation. Jump must
    // belong to a function that is still running, which is why each method that calls libjpeg sets
    // it anew.
    [[noreturn]] static void ErrorExit(j_common_ptr info)
    {
        TState& state = Of(info);
        info->err->format_message(info, state.Message);
        std::longjmp(state.Jump, 1);
    }
    // Warnings (a corrupt marker, say) are none of the page's business and never reach stderr.
    static void OutputMessage(j_common_ptr) {}

    static void InitDestination(j_compress_ptr compress)
    {
        TState& state = Of(reinterpret_cast<j_common_ptr>(compress));
        state.Destination.next_output_byte = state.Buffer;
        state.Destination.free_in_buffer = kChunk;
    }
    // libjpeg calls this when the buffer is full and expects all of it to be taken, whatever
    // free_in_buffer says; hence the append of a whole kChunk and the reset of both fields.
    static boolean EmptyOutputBuffer(j_compress_ptr compress)
    {
        TState& state = Of(reinterpret_cast<j_common_ptr>(compress));
        if (!state.Append(kChunk))
            OutOfMemory(compress);
        state.Destination.next_output_byte = state.Buffer;
        state.Destination.free_in_buffer = kChunk;
        return TRUE;
    }
    // Appends only the used part of the last chunk: with 262000 of 262144 bytes still free, 144
    // are added.
    static void TermDestination(j_compress_ptr compress)
    {
        TState& state = Of(reinterpret_cast<j_common_ptr>(compress));
        if (!state.Append(kChunk - state.Destination.free_in_buffer))
            OutOfMemory(compress);
    }
    // Turns a failed allocation into false, since an exception must not travel through libjpeg's C
    // frames. The callers then leave by longjmp, after the handler has ended.
    bool Append(std::size_t count)
    {
        try {
            Output.append(reinterpret_cast<const char*>(Buffer), count);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    [[noreturn]] static void OutOfMemory(j_compress_ptr compress)
    {
        TState& state = Of(reinterpret_cast<j_common_ptr>(compress));
        std::snprintf(state.Message, sizeof state.Message, "%s", "Out of memory");
        std::longjmp(state.Jump, 1);
    }

    [[noreturn]] void Fail() const { throw std::runtime_error(Message); }
};

TJpegPageEncoder::TJpegPageEncoder(const TPageGeometry& geometry)
    : m_state(std::make_unique<TState>())
{
    ReserveOutput(m_state->Output, geometry);
    TState& state = *m_state;
    // The error manager and client_data have to be in place before jpeg_create_compress, which can
    // itself fail and call ErrorExit.
    state.Compress.err = jpeg_std_error(&state.Errors);
    state.Errors.error_exit = &TState::ErrorExit;
    state.Errors.output_message = &TState::OutputMessage;
    state.Compress.client_data = &state;
    if (setjmp(state.Jump))
        state.Fail();
    jpeg_create_compress(&state.Compress);
    state.Created = true;
    state.Compress.client_data = &state; // jpeg_create_compress clears the structure but err

    state.Destination.init_destination = &TState::InitDestination;
    state.Destination.empty_output_buffer = &TState::EmptyOutputBuffer;
    state.Destination.term_destination = &TState::TermDestination;
    state.Compress.dest = &state.Destination;

    state.Compress.image_width = geometry.Width;
    state.Compress.image_height = geometry.Height;
    state.Compress.input_components = geometry.Channels;
    state.Compress.in_color_space = geometry.Channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Depends on in_color_space, so it comes after that is set; it also resets quality and
    // density, so those come after it.
    jpeg_set_defaults(&state.Compress);
    jpeg_set_quality(&state.Compress, kQuality, TRUE);
    if (geometry.Resolution > 0) {
        // The density fields are 16 bits wide: 0.3 rounds to 0 and is raised to 1, 300.4 becomes
        // 300.
        const auto dpi = static_cast<UINT16>(std::clamp(std::lround(geometry.Resolution), 1L, 65535L));
        state.Compress.density_unit = 1; // dots per inch
        state.Compress.X_density = dpi;
        state.Compress.Y_density = dpi;
    }
    // Calls InitDestination and fixes the settings, so everything above must be set before it.
    jpeg_start_compress(&state.Compress, TRUE);
}

TJpegPageEncoder::~TJpegPageEncoder() = default;

void TJpegPageEncoder::WriteRow(const std::uint8_t* samples)
{
    TState& state = *m_state;
    if (setjmp(state.Jump))
        state.Fail();
    // libjpeg takes rows as writable pointers but only reads them.
    JSAMPROW row = const_cast<JSAMPLE*>(samples);
    jpeg_write_scanlines(&state.Compress, &row, 1);
}

std::string TJpegPageEncoder::Finish()
{
    TState& state = *m_state;
    if (setjmp(state.Jump))
        state.Fail();
    // libjpeg raises an error here if fewer than image_height rows were written. Finished is set
    // only on success and keeps a second call from finishing the compressor again.
    if (!state.Finished) {
        jpeg_finish_compress(&state.Compress);
        state.Finished = true;
    }
    return std::move(state.Output);
}

} // namespace vlpt
