// Settings files: no crash, and what is accepted names servers that each are a host name or an
// address, and option words that each are one word, without an escape or an expansion (a quote
// of the other kind inside a quoted value reads the same to a shell and to systemd), a control
// byte or more than the program could be given.
#include <cstdint>
#include <cstring>

#include "settings.h"

static bool one_word(const char *word)
{
    for (const char *c = word; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            return false;
    return *word && !std::strpbrk(word, " \\$`");
}

static bool server_word(const char *word)
{
    return one_word(word) && std::strlen(word) <= MAX_NAME && !std::strpbrk(word, "/\"'#=");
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
    if (settings.server_count < 1 || settings.server_count > MAX_SERVERS ||
        settings.option_count < 0 || settings.option_count > MAX_OPTIONS)
        __builtin_trap();
    for (int i = 0; i < settings.server_count; ++i)
        if (!server_word(settings.servers[i]))
            __builtin_trap();
    for (int i = 0; i < settings.option_count; ++i)
        if (!one_word(settings.options[i]))
            __builtin_trap();
    return 0;
}
