// Byte-level CSV reader: comma separated, double-quote quoting with doubled quotes, CR / LF /
// CRLF line ends, rows of any length. Fields are raw bytes. A UTF-8 byte-order mark (EF BB BF)
// at the very start of the file, as spreadsheet programs save it, is skipped before the first
// row. A row is rejected when text follows a closing quote inside a field. A quote that is never closed ends the file with `Unterminated`;
// `row_line()` then names the line the broken row starts on. Python-free.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zb::csv {

enum class RowStatus { Row, Rejected, End, Error, Unterminated };

class CsvReader {
public:
    CsvReader() = default;
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;
    ~CsvReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(const std::string& path, std::string& err) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            err = std::strerror(errno);
            return false;
        }
        skip_byte_order_mark();
        return true;
    }
    const std::string& error_text() const { return err_; }
    // 1-based line of the file on which the row last returned by next() starts (a CR, an LF or
    // a CRLF ends a line, inside quoted fields too).
    std::size_t row_line() const { return row_line_; }

    // Reads the next row into `fields` (reusing their storage).
    RowStatus next(std::vector<std::string>& fields, std::size_t& count) {
        count = 0;
        row_line_ = line_;
        if (done_) return failed_ ? RowStatus::Error : RowStatus::End;
        int c = take();
        if (c < 0) {
            done_ = true;
            return c == -2 ? RowStatus::Error : RowStatus::End;
        }
        bool rejected = false;
        for (;;) {
            std::string& f = field(fields, count++);
            bool quoted = false;
            if (c == '"') {
                quoted = true;
                for (;;) {
                    c = take();
                    if (c < 0) {  // a quote never closed: the rest of the file would be one field
                        done_ = true;
                        return c == -2 ? RowStatus::Error : RowStatus::Unterminated;
                    }
                    if (c == '"') {
                        c = take();
                        if (c == '"') {
                            f.push_back('"');
                            continue;
                        }
                        break;
                    }
                    f.push_back(static_cast<char>(c));
                }
            }
            // Unquoted text, or what follows a closing quote.
            while (c >= 0 && c != ',' && c != '\n' && c != '\r') {
                if (quoted) rejected = true;
                else f.push_back(static_cast<char>(c));
                c = take();
            }
            if (c == ',') {
                c = take();
                if (c < 0 || c == '\n' || c == '\r') {
                    field(fields, count++);  // a trailing empty field
                    finish_line(c);
                    return rejected ? RowStatus::Rejected : RowStatus::Row;
                }
                continue;
            }
            finish_line(c);
            if (c == -2) return RowStatus::Error;
            return rejected ? RowStatus::Rejected : RowStatus::Row;
        }
    }

private:
    // Buffers the first three bytes of the file (or all of a shorter one) and steps over them when
    // they are the mark. A read that fails here is left to get(), which reads again and reports it.
    void skip_byte_order_mark() {
        while (len_ < 3) {
            ssize_t n = ::read(fd_, buf_ + len_, sizeof buf_ - len_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            len_ += static_cast<std::size_t>(n);
        }
        if (len_ >= 3 && std::memcmp(buf_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    }
    static std::string& field(std::vector<std::string>& fields, std::size_t i) {
        if (i >= fields.size()) fields.emplace_back();
        fields[i].clear();
        return fields[i];
    }
    void finish_line(int c) {
        if (c == '\r') {
            int d = get();                     // the CR is counted; an LF after it belongs to it
            if (d != '\n' && d >= 0) --pos_;  // a lone CR: keep the next byte
            after_cr_ = false;
        }
        if (c < 0) done_ = true;
    }
    // get() that counts lines: a CR, an LF not right after a CR.
    int take() {
        const int c = get();
        if (c == '\r') ++line_;
        else if (c == '\n' && !after_cr_) ++line_;
        after_cr_ = c == '\r';
        return c;
    }
    // Next byte, -1 at the end, -2 on a read error (which ends the file).
    int get() {
        if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_++]);
        if (done_) return failed_ ? -2 : -1;
        ssize_t n;
        do {
            n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            err_ = std::strerror(errno);
            failed_ = true;
            done_ = true;
            return -2;
        }
        if (n == 0) {
            done_ = true;
            return -1;
        }
        len_ = static_cast<std::size_t>(n);
        pos_ = 1;
        return static_cast<unsigned char>(buf_[0]);
    }

    int fd_ = -1;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
    bool done_ = false, failed_ = false;
    std::size_t line_ = 1, row_line_ = 1;
    bool after_cr_ = false;
    std::string err_;
};

}  // namespace zb::csv
