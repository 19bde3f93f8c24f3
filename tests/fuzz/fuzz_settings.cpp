// Settings files: no crash, and what is accepted hands the program one server word and option
// words that each are one word, without an escape or an expansion (a quote of the other kind
// inside a quoted value reads the same to a shell and to systemd).
#include <cstdint>
#include <cstring>

#include "settings.h"

static bool one_word(const char *word)
{
    return *word && !std::strpbrk(word, " \t\\$`");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Settings settings{};
    char said[512];
    if (!read_settings("/etc/default/orlix", reinterpret_cast<const char *>(data), size, settings,
                       said, sizeof said)) {
        if (std::strncmp(said, "orlix: ", 7) != 0)
            __builtin_trap();
        return 0;
    }
    if (!one_word(settings.server) || settings.option_count < 0 ||
        settings.option_count > MAX_OPTIONS)
        __builtin_trap();
    for (int i = 0; i < settings.option_count; ++i)
        if (!one_word(settings.options[i]))
            __builtin_trap();
    return 0;
}
