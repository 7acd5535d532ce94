// Files and temporaries of quarn-mkimage: reading inputs, writing the output without
// clobbering what is there, and removing every temporary when a signal ends a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::mkimage {

// The system's text for the current errno, for "PATH: cannot read: REASON".
std::string system_reason();

// Creates `path` (which must not exist) with `bytes`; false with errno set on failure.
bool write_new_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Makes SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGALRM remove the registered
// temporaries, end the registered child and then end the program with the signal's default
// action. Signals that the parent left ignored stay ignored. A file-size limit (SIGXFSZ)
// becomes a failed write that says so.
void remove_temporaries_on_signal();

// A scratch directory, made under $TMPDIR (or /tmp), removed with the files named through
// it when it goes out of scope or a signal ends the run.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    // The path of a file in the directory, registered for removal before it exists.
    std::string file(const std::string& name);
    // The directory it was made in, which outlives it: messages name this one.
    const std::string& base() const { return base_; }

private:
    std::string base_;
    std::string path_;
    std::vector<int> slots_;
};

// How a program run by run_program ended.
struct program_end {
    bool ok;              // it exited with 0
    std::string problem;  // when not ok and the program could not say so itself: what happened
};
// Runs a program with an argument vector (no shell). A signal that ends quarn-mkimage
// meanwhile ends the program too, before the temporaries go; so does quarn-mkimage's death.
// `output`, when given, is a new file that takes the program's standard output, with
// /dev/null for its input and its standard error: for asking a program what it is.
program_end run_program(const std::vector<std::string>& args, const std::string& output = {});

// Refuses (mkimage_error) when `output` names one of `inputs` (the same file, also
// through a hard or symbolic link); called before anything is written.
void refuse_output_that_is_an_input(const std::string& output, const std::vector<std::string>& inputs);

}  // namespace quarn::mkimage
