#pragma once
// One log record: open a stream at a severity, insert text, let it end.
//
//   Common::Logging::log(SeverityLevels::Info) << "Started " << count << " groups.";

#include <ostream>
#include <sstream>
#include <streambuf>

#include "logging/Log.hpp"

namespace Common::Logging {

// Stream buffer that swallows everything, so that records below the level cost
// no formatting or allocation.
template <typename CharT>
class BasicNullLogBuffer : public std::basic_streambuf<CharT> {
protected:
    using typename std::basic_streambuf<CharT>::int_type;
    using traits = typename std::basic_streambuf<CharT>::traits_type;
    int_type overflow(int_type c) override { return traits::not_eof(c); }
    std::streamsize xsputn(const CharT*, std::streamsize count) override { return count; }
};
using NullLogBuffer = BasicNullLogBuffer<char>;
using NullLogBufferWide = BasicNullLogBuffer<wchar_t>;

template <typename CharT, typename Logger>
class BasicLogStream : public std::basic_ostream<CharT> {
public:
    BasicLogStream(Logger& logger, SeverityLevels severity)
        : std::basic_ostream<CharT>(nullptr), logger_(logger), severity_(severity) {
        discarding_ = severity < logger.level();
        if (discarding_) {
            this->rdbuf(&null_);
        } else {
            this->rdbuf(&text_);
        }
    }
    BasicLogStream(const BasicLogStream&) = delete;
    BasicLogStream& operator=(const BasicLogStream&) = delete;

    ~BasicLogStream() override {
        if (discarding_ || severity_ < logger_.level()) {
            return;
        }
        try {
            logger_.write(severity_, text_.str());
        } catch (...) {
            // A record that cannot be written must not take its caller down.
        }
    }

private:
    Logger& logger_;
    SeverityLevels severity_;
    bool discarding_ = false;
    std::basic_stringbuf<CharT> text_;
    BasicNullLogBuffer<CharT> null_;
};

using LogStream = BasicLogStream<char, Log>;
using LogStreamWide = BasicLogStream<wchar_t, LogWide>;

// A record on the narrow logger.
inline LogStream log(SeverityLevels severity) { return LogStream(getLog(), severity); }
// A record on the wide logger.
inline LogStreamWide logWide(SeverityLevels severity) { return LogStreamWide(getLogWide(), severity); }

}  // namespace Common::Logging
