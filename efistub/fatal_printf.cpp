// The formatted front end of fatal_halt. Kept apart from the console: it pulls in the
// extraction core's halt, which the portable build of the text side does without.
#include <stdarg.h>

#include "efistub/console.h"
#include "efistub/printf.h"
#include "extract/core.h"

namespace quarn {

namespace {
constexpr uint32_t FATAL_BUFFER_SIZE = 1024;
char fatal_buffer[FATAL_BUFFER_SIZE];
}  // namespace

void fatal_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t n = vsnprintf(fatal_buffer, FATAL_BUFFER_SIZE, format, args);
    va_end(args);
    // fatal_halt frames the message with its own line breaks.
    if (n >= 1 && n <= static_cast<int32_t>(FATAL_BUFFER_SIZE - 1) && fatal_buffer[n - 1] == '\n') {
        fatal_buffer[n - 1] = 0;
    }
    fatal_halt(fatal_buffer);
}

}  // namespace quarn
