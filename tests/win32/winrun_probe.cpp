// A Windows program for the test of the Wine runner: it counts its runs in a file of
// the current folder and, for the first few runs, fails (exit status 3) either silently
// or after writing a line; later runs write a line and succeed.
//
//   winrun_probe.exe COUNTFILE FAILINGRUNS silent|writes
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    int runs = 0;
    if (FILE* in = std::fopen(argv[1], "r")) {
        if (std::fscanf(in, "%d", &runs) != 1)
            runs = 0;
        std::fclose(in);
    }
    ++runs;
    FILE* out = std::fopen(argv[1], "w");
    if (!out)
        return 2;
    std::fprintf(out, "%d\n", runs);
    std::fclose(out);

    if (runs <= std::atoi(argv[2])) {
        if (std::strcmp(argv[3], "writes") == 0)
            std::printf("run %d fails\n", runs);
        return 3;
    }
    std::printf("run %d succeeds\n", runs);
    return 0;
}
