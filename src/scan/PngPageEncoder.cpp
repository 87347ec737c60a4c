// PNG pages through libpng, written straight into the page's bytes.
#include "scan/PngPageEncoder.h"

#include <cmath>
#include <stdexcept>

#include <png.h>

namespace vlpt {

// libpng reports failures by calling the error function, which must not return: it jumps back
// (png_longjmp) to the operation that called into the library, which throws from there.
struct TPngPageEncoder::TState {
    png_structp Png = nullptr;
    png_infop Info = nullptr;
    std::string Message;
    std::string Output;
    bool Finished = false;

    // Runs also when the constructor throws after m_state is built, so it copes with Png or Info
    // still being null.
    ~TState() { png_destroy_write_struct(&Png, Info ? &Info : nullptr); }

    static TState& Of(png_structp png) { return *static_cast<TState*>(png_get_error_ptr(png)); }

    // The try block ends before the jump, so png_longjmp leaves no handler open. If copying the
    // text runs out of memory, Message stays as it was and the error is still raised.
    [[noreturn]] static void Error(png_structp png, png_const_charp message)
    {
        try {
            Of(png).Message = message ? message : "PNG encoding failed";
        } catch (const std::bad_alloc&) {
        }
        png_longjmp(png, 1);
    }
    static void Warning(png_structp, png_const_charp) {}

    // An exception may not cross libpng's frames, so a failed append is noted in a flag and
    // png_error is called once the handler has been left.
    static void Write(png_structp png, png_bytep data, png_size_t length)
    {
        auto& state = *static_cast<TState*>(png_get_io_ptr(png));
        bool failed = false;
        try {
            state.Output.append(reinterpret_cast<const char*>(data), length);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        if (failed)
            png_error(png, "Out of memory");
    }
    // Output is in memory and needs no flushing, but a null pointer in its place would make libpng
    // use its stdio default, which takes the io pointer for a FILE.
    static void Flush(png_structp) {}

    [[noreturn]] void Fail() const { throw std::runtime_error(Message); }
};

TPngPageEncoder::TPngPageEncoder(const TPageGeometry& geometry)
    : m_state(std::make_unique<TState>())
{
    ReserveOutput(m_state->Output, geometry);
    TState& state = *m_state;
    state.Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, &TState::Error, &TState::Warning);
    if (!state.Png)
        throw std::runtime_error("The PNG encoder cannot be created");
    state.Info = png_create_info_struct(state.Png);
    if (!state.Info)
        throw std::runtime_error("The PNG encoder cannot be created");
    // From here on libpng's errors land in this frame. WriteRow and Finish set the jump again,
    // because this one ends with the constructor.
    if (setjmp(png_jmpbuf(state.Png)))
        state.Fail();
    png_set_write_fn(state.Png, &state, &TState::Write, &TState::Flush);
    png_set_IHDR(state.Png, state.Info, geometry.Width, geometry.Height, 8,
                 geometry.Channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (geometry.Resolution > 0) {
        // PNG stores pixels per metre: 300 dpi / 0.0254 = 11811.02, stored as 11811.
        const auto perMetre = static_cast<png_uint_32>(std::lround(geometry.Resolution / 0.0254));
        png_set_pHYs(state.Png, state.Info, perMetre, perMetre, PNG_RESOLUTION_METER);
    }
    // Writes the chunks that precede the image data, so the header and the resolution must be set
    // by now.
    png_write_info(state.Png, state.Info);
}

TPngPageEncoder::~TPngPageEncoder() = default;

void TPngPageEncoder::WriteRow(const std::uint8_t* samples)
{
    TState& state = *m_state;
    if (setjmp(png_jmpbuf(state.Png)))
        state.Fail();
    png_write_row(state.Png, samples);
}

std::string TPngPageEncoder::Finish()
{
    TState& state = *m_state;
    if (setjmp(png_jmpbuf(state.Png)))
        state.Fail();
    if (!state.Finished) {
        // The null info adds no further metadata before the end chunk. Finished turns true only if
        // this call returns.
        png_write_end(state.Png, nullptr);
        state.Finished = true;
    }
    return std::move(state.Output);
}

} // namespace vlpt
