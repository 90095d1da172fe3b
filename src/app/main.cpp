#include <cstring>
#include <iostream>

#include "app/Logging.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << ORVANTA_VERSION << "\n";
            return 0;
        }
    }
    ov::InitLogging();
    spdlog::info("Orvanta {}", ORVANTA_VERSION);
    return 0;
}
