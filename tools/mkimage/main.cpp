// quarn-mkimage KERNEL.elf -o IMAGE [--relocs FILE] [--parts DIR] [--ld PROGRAM]
// quarn-mkimage --inspect IMAGE
// quarn-mkimage --extract-payload IMAGE FILE
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "files.h"
#include "mkimage.h"

// Where the image's parts lie relative to the folder of the tool itself: once installed
// (bin/ beside lib/quarn-mkimage/), and in its build tree (tools/ beside image/parts/).
// Relative, so that a tree moved elsewhere still finds them.
#ifndef QUARN_PARTS_INSTALLED
#define QUARN_PARTS_INSTALLED "../lib/quarn-mkimage"
#endif
#ifndef QUARN_PARTS_BUILT
#define QUARN_PARTS_BUILT "../image/parts"
#endif
#ifndef QUARN_DEFAULT_LD
#define QUARN_DEFAULT_LD "ld"
#endif

namespace {

void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: quarn-mkimage KERNEL.elf -o IMAGE [--relocs FILE] [--parts DIR] [--ld PROGRAM]\n"
                 "       quarn-mkimage --inspect IMAGE\n"
                 "       quarn-mkimage --extract-payload IMAGE FILE\n"
                 "--parts: the image's parts (protected_mode.o, protected_mode.ld, setup.elf); by default\n"
                 "         " QUARN_PARTS_INSTALLED " or else " QUARN_PARTS_BUILT ", from the tool's own folder\n"
                 "--ld:    GNU ld, which links them (by default " QUARN_DEFAULT_LD ")\n");
}

// The parts folder beside the tool (QUARN_PARTS_INSTALLED, else QUARN_PARTS_BUILT).
std::string parts_beside_the_tool() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw quarn::mkimage::mkimage_error("/proc/self/exe: cannot read the tool's own path (" + error.message() +
                                            "), by which it finds the image's parts: give --parts DIR");
    std::vector<std::string> places;
    for (const char* relative : {QUARN_PARTS_INSTALLED, QUARN_PARTS_BUILT}) {
        places.push_back((self.parent_path() / relative).lexically_normal().string());
        struct stat st;
        if (stat(places.back().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return places.back();
    }
    throw quarn::mkimage::mkimage_error("the image's parts are in neither " + places[0] + " (an installed tool's) nor " +
                                        places[1] + " (a build tree's): give --parts DIR");
}

// A usage error: the problem, then the usage text.
int usage(const std::string& problem) {
    std::fprintf(stderr, "quarn-mkimage: %s\n", problem.c_str());
    print_usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quarn::mkimage;
    std::string output, inspect, extract_from, extract_to;
    std::vector<std::string> operands;  // the kernel, and any that no form takes
    build_options options{"", QUARN_DEFAULT_LD, "",
                          [](const std::string& w) { std::fprintf(stderr, "quarn-mkimage: warning: %s\n", w.c_str()); }};
    std::vector<std::string> given;  // the options, in the order given
    auto has = [&](const std::string& o) { return std::find(given.begin(), given.end(), o) != given.end(); };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) return false;
            *into = argv[++i];
            return true;
        };
        // Asked for, the usage is the output, for a pager; one that cannot be written is a failure.
        if (a == "--help" || a == "-h") {
            print_usage(stdout);
            if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
            std::fprintf(stderr, "quarn-mkimage: standard output: cannot write: %s\n", system_reason().c_str());
            return 1;
        }
        bool is_option = a == "-o" || a == "--relocs" || a == "--parts" || a == "--ld" || a == "--inspect" ||
                         a == "--extract-payload";
        if (is_option) {
            // A second one would silently win over the first.
            if (has(a)) return usage(a + " is given twice");
            given.push_back(a);
        }
        bool ok = true;
        if (a == "-o") ok = value(&output);
        else if (a == "--relocs") ok = value(&options.relocs_file);
        else if (a == "--parts") ok = value(&options.parts_dir);
        else if (a == "--ld") ok = value(&options.ld_program);
        else if (a == "--inspect") ok = value(&inspect);
        else if (a == "--extract-payload") ok = value(&extract_from) && value(&extract_to);
        else if (!a.empty() && a[0] == '-') return usage("unknown option " + a);
        else operands.push_back(a);
        if (!ok) return usage(a + " lacks its " + (a == "--extract-payload" ? "IMAGE and FILE" : "value"));
    }
    // --inspect and --extract-payload are modes of their own: whatever else is given with
    // one of them would be ignored.
    const struct {
        const char* option;
        const char* form;
    } modes[] = {{"--inspect", "--inspect IMAGE"}, {"--extract-payload", "--extract-payload IMAGE FILE"}};
    for (const auto& mode : modes) {
        if (!has(mode.option)) continue;
        for (const std::string& o : given)
            if (o != mode.option) return usage(o + " has no use with " + mode.option);
        if (!operands.empty()) return usage("the operand " + operands[0] + " has no use with " + mode.form);
    }
    if (operands.size() > 1) return usage("a second kernel " + operands[1] + " after " + operands[0]);
    const std::string kernel = operands.empty() ? std::string() : operands[0];
    const bool inspecting = has("--inspect"), extracting = has("--extract-payload");
    if (!inspecting && !extracting && (kernel.empty() || !has("-o")))
        return usage(kernel.empty() ? "no kernel given" : "no output given (-o IMAGE)");
    remove_temporaries_on_signal();
    try {
        if (inspecting) {
            inspect_image(inspect, std::cout);
            if (!std::cout.flush()) throw mkimage_error("standard output: cannot write: " + system_reason());
            return 0;
        }
        if (extracting) {
            refuse_output_that_is_an_input(extract_to, {extract_from});
            extract_payload(extract_from, extract_to);
            return 0;
        }
        if (!has("--parts")) options.parts_dir = parts_beside_the_tool();
        refuse_output_that_is_an_input(output, build_inputs(kernel, options));
        build_result r = build_image(kernel, options);
        write_file_atomically(output, r.image);
        return 0;
    } catch (const mkimage_error& e) {
        std::cout.flush();
        std::fprintf(stderr, "quarn-mkimage: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "quarn-mkimage: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        // Nothing may end the run with an abort: an unforeseen failure still gets one line.
        std::fprintf(stderr, "quarn-mkimage: %s\n", e.what());
        return 1;
    }
}
