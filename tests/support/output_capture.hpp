#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

// Captures what the process writes to standard output or standard error, at the file descriptor, so
// lines printed by C code and by other threads are caught as well. One capture per stream at a time.
class OutputCapture {
  public:
    explicit OutputCapture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), fd_) < 0) {
            std::fprintf(stderr, "cannot capture file descriptor %d\n", fd_);
            std::abort();
        }
    }
    ~OutputCapture() { Text(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // What was written so far; the capture goes on.
    std::string Peek() {
        if (file_ == nullptr) return "";
        std::fflush(stream_);
        std::string text;
        char buf[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
        return text;
    }

    // Ends the capture (the stream writes where it did before) and returns what was written; empty
    // when called again.
    std::string Text() {
        if (file_ == nullptr) return "";
        std::fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        std::string text;
        std::rewind(file_);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

  private:
    FILE* stream_;
    int fd_;
    int saved_ = -1;
    FILE* file_ = nullptr;
};

}  // namespace testing_support
