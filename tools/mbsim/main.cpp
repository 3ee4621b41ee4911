// mbsim: a Modbus TCP/RTU device simulator for people and for tests. See README.md.
// The main thread parses the options, builds the simulator and runs it until a signal.
#include "simoptions.h"
#include "simulator.h"

#include <cstdio>
#include <memory>

using namespace mbsim;

int main(int argc, char** argv) {
    TSimOptions options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const TSimError& error) {
        std::fprintf(stderr, "mbsim: %s\n%s", error.what(), UsageText());
        return 2;
    }
    if (options.Help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    std::unique_ptr<TSimulator> simulator;
    try {
        simulator = std::make_unique<TSimulator>(std::move(options));
    } catch (const TSimError& error) {
        std::fprintf(stderr, "mbsim: %s\n", error.what());
        return 2;
    }
    try {
        simulator->Open();
        std::printf("%s\n", simulator->StartLine().c_str());
        std::fflush(stdout);
    } catch (const TSetupError& error) {
        std::fprintf(stderr, "mbsim: %s\n", error.what());
        return 1;
    }
    return simulator->Run();
}
