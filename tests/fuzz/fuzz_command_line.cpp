// Argument vectors through the option loop and the reading of values, then the server text
// through the address parser. The stack is missing, so every run ends before the network.
#include <cstdio>
#include <string>
#include <vector>

#include "../unit/fake_platform.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    freopen("/dev/null", "w", stdout);
    return 0;
}

// The input is the arguments, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args{"orlix"};
    std::string arg;
    for (size_t i = 0; i < size && args.size() < 16; i++) {
        if (data[i] != 0) {
            arg.push_back(static_cast<char>(data[i]));
            continue;
        }
        args.push_back(arg);
        arg.clear();
    }
    args.push_back(arg);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fake::reset();
    fake::st.loaded = 0;
    int code = orlix_main(static_cast<int>(args.size()), argv.data());
    if (code != 2 || !fake::st.sent.empty() || !fake::st.stime_calls.empty())
        __builtin_trap();
    return 0;
}
