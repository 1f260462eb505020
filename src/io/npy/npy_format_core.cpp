// .npy reader and version 1.0 header writer.
#include "io/npy/npy_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "core/checked.hpp"

namespace zb::redo_r4 {
namespace {

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

std::string os_text(int err) { return std::strerror(err); }

// Closes a descriptor on every path.
struct Fd {
    // -1 means nothing to close, as after a failed open.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly n bytes; false with errno (0 at an early end of file) otherwise.
bool read_exact(int fd, void* out, std::size_t n, int& err) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        // One read() may return fewer bytes than asked, so the loop goes on from where it stopped.
        // Requests are capped at 1 GiB each.
        std::size_t chunk = n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30);
        ssize_t got = ::read(fd, p, chunk);
        if (got < 0) {
            // A signal arriving before any data was read is no failure, so the call is repeated.
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (got == 0) {
            // Zero lets callers tell a file that ended early from a system error, and pick their
            // message by it.
            err = 0;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The header dict: a Python literal of the form
//   {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }
struct Header {
    std::string descr;
    bool fortran_order = false;
    std::vector<std::size_t> shape;
};

// A strict cursor parser for that one dict. It accepts the three keys in any order, each exactly
// once, and nothing else. It holds a view, so the header text must outlive it; pos_ never passes
// the end of the text.
class HeaderParser {
public:
    explicit HeaderParser(std::string_view s) : s_(s) {}

    Result<Header> parse() {
        Header h;
        bool have_descr = false, have_order = false, have_shape = false;
        skip_ws();
        if (!eat('{')) return bad("缺少 '{'");
        for (;;) {
            skip_ws();
            // Also accepts the brace after a trailing comma, since the loop returns here after
            // each comma. An empty dict passes too and is then caught by the check for missing
            // keys.
            if (eat('}')) break;
            auto key = string_literal();
            if (!key) return bad("键不是字符串");
            skip_ws();
            if (!eat(':')) return bad("缺少 ':'");
            skip_ws();
            if (*key == "descr") {
                // A Python dict literal would let the last duplicate win; here it is an error.
                if (have_descr) return bad("descr 重复");
                // Structured types write descr as a list of fields, which does not start with a
                // quote and so fails here.
                auto v = string_literal();
                if (!v) return bad("descr 不是简单类型字符串");
                h.descr = *v;
                have_descr = true;
            } else if (*key == "fortran_order") {
                if (have_order) return bad("fortran_order 重复");
                if (word("True")) h.fortran_order = true;
                else if (word("False")) h.fortran_order = false;
                else return bad("fortran_order 不是 True 或 False");
                have_order = true;
            } else if (*key == "shape") {
                if (have_shape) return bad("shape 重复");
                auto v = shape_tuple();
                if (!v) return bad("shape 不是非负整数元组");
                h.shape = std::move(*v);
                have_shape = true;
            } else {
                return bad("未知的键 '" + *key + "'");
            }
            skip_ws();
            if (eat(',')) continue;
            skip_ws();
            if (eat('}')) break;
            return bad("缺少 ',' 或 '}'");
        }
        skip_ws();
        // The padding spaces and the final line feed were consumed just before, so anything left
        // is foreign text.
        if (pos_ != s_.size()) return bad("字典后有多余内容");
        if (!have_descr || !have_order || !have_shape) return bad("缺少 descr、fortran_order 或 shape");
        return h;
    }

private:
    static PendingPyError bad(const std::string& what) { return runtime_error("头部格式错误: " + what); }

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        std::size_t end = pos_ + w.size();
        // The word must end here, so that "Trueish" is not read as True with a rest.
        if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
        pos_ = end;
        return true;
    }
    // A quoted string without escapes (the writer never needs any in these three entries).
    std::optional<std::string> string_literal() {
        if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return std::nullopt;
        char q = s_[pos_++];
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != q) {
            // A backslash is refused instead of decoded, so the returned text equals the bytes
            // between the quotes.
            if (s_[pos_] == '\\') return std::nullopt;
            ++pos_;
        }
        if (pos_ >= s_.size()) return std::nullopt;
        std::string out(s_.substr(start, pos_ - start));
        ++pos_;
        return out;
    }
    std::optional<std::size_t> integer() {
        std::size_t start = pos_;
        std::size_t v = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            // Both steps are checked, so a number too large for size_t is refused instead of
            // wrapping to a small dimension that might match the file's size.
            auto m = common::mul_size(v, 10);
            if (!m) return std::nullopt;
            auto a = common::add_size(*m, static_cast<std::size_t>(s_[pos_] - '0'));
            if (!a) return std::nullopt;
            v = *a;
            ++pos_;
        }
        // Without a digit there is no number; this also refuses a minus sign.
        if (pos_ == start) return std::nullopt;
        return v;
    }
    // "()", "(5,)", "(3, 4)", "(3, 4,)"
    std::optional<std::vector<std::size_t>> shape_tuple() {
        std::vector<std::size_t> dims;
        if (!eat('(')) return std::nullopt;
        skip_ws();
        // "()" is the shape of a scalar and gives no dimensions.
        if (eat(')')) return dims;
        for (;;) {
            skip_ws();
            auto d = integer();
            if (!d) return std::nullopt;
            // A 65th dimension is refused, which bounds the list however long the header is.
            if (dims.size() >= 64) return std::nullopt;
            dims.push_back(*d);
            skip_ws();
            // Remembered for the check below: in Python "(5)" is just the number 5, while "(5,)"
            // is a tuple.
            bool comma = eat(',');
            skip_ws();
            if (eat(')')) {
                // A one-element tuple needs its comma.
                if (dims.size() == 1 && !comma) return std::nullopt;
                return dims;
            }
            if (!comma) return std::nullopt;
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Serves both the error texts and the written header, so its output must stay a valid Python tuple
// that shape_tuple can read back.
std::string shape_text(const std::vector<std::size_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    if (shape.size() == 1) s += ",";
    s += ")";
    return s;
}

}  // namespace

Result<NpyF32> read_npy_f32(const std::string& path, std::size_t rank) {
    Fd f;
    // Non-blocking open, so that a FIFO at the path cannot stall the run; only regular files
    // are read.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return runtime_error("打开文件失败 " + path + ": " + os_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return runtime_error("读取文件信息失败 " + path + ": " + os_text(errno));
    // Checked on the open descriptor rather than the path, so the answer holds for the very file
    // that is read.
    if (!S_ISREG(st.st_mode)) return runtime_error("不是普通文件: " + path);
    int flags = ::fcntl(f.fd, F_GETFL);
    if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
    const auto file_size = static_cast<uint64_t>(st.st_size);

    int err = 0;
    unsigned char pre[12];
    // Ten bytes are the whole fixed part of version 1.0. When the size test alone fails, err is
    // still 0 and the file is reported as too short.
    if (file_size < 10 || !read_exact(f.fd, pre, 10, err)) {
        if (err) return runtime_error("读取文件失败 " + path + ": " + os_text(err));
        return runtime_error("文件过短，不是 .npy 文件");
    }
    if (std::memcmp(pre, kMagic, 6) != 0) return runtime_error("不是 .npy 文件（魔数不符）");
    const unsigned major = pre[6], minor = pre[7];
    if (!((major == 1 || major == 2 || major == 3) && minor == 0))
        return runtime_error("不支持的 .npy 格式版本 " + std::to_string(major) + "." + std::to_string(minor));
    uint64_t header_len = 0;
    uint64_t preamble = 0;
    if (major == 1) {
        // Low byte first, put together by hand so the host's byte order does not matter: 76 00
        // gives 118.
        header_len = static_cast<uint64_t>(pre[8]) | (static_cast<uint64_t>(pre[9]) << 8);
        preamble = 10;
    } else {
        // Versions 2.0 and 3.0 have a four-byte length. Two of its bytes are already in pre[8] and
        // pre[9].
        if (file_size < 12 || !read_exact(f.fd, pre + 10, 2, err)) {
            if (err) return runtime_error("读取文件失败 " + path + ": " + os_text(err));
            return runtime_error("文件过短，头部不完整");
        }
        header_len = static_cast<uint64_t>(pre[8]) | (static_cast<uint64_t>(pre[9]) << 8) |
                     (static_cast<uint64_t>(pre[10]) << 16) | (static_cast<uint64_t>(pre[11]) << 24);
        preamble = 12;
    }
    // The size tests above guarantee file_size >= preamble, so this cannot wrap. It also keeps the
    // allocation below no larger than the file.
    if (header_len > file_size - preamble) return runtime_error("文件过短，头部不完整");
    std::string header(static_cast<std::size_t>(header_len), '\0');
    if (!read_exact(f.fd, header.data(), header.size(), err)) {
        if (err) return runtime_error("读取文件失败 " + path + ": " + os_text(err));
        return runtime_error("文件过短，头部不完整");
    }
    // Versions 1.0 and 2.0 hold Latin-1 text, 3.0 UTF-8; the dict itself is ASCII either way.
    auto parsed = HeaderParser(header).parse();
    if (!parsed.ok()) return std::move(parsed.error());
    Header& h = parsed.value();

    bool big_endian;
    if (h.descr == "<f4") big_endian = false;
    else if (h.descr == ">f4") big_endian = true;
    else return runtime_error("数据类型必须是 float32（<f4 或 >f4），实际为 '" + h.descr + "'");
    if (h.shape.size() != rank)
        return runtime_error("数组维数必须是 " + std::to_string(rank) + "，实际 shape 为 " + shape_text(h.shape));

    // Starting from 1 gives a scalar one element, while a zero dimension makes the count 0.
    std::size_t count = 1;
    for (std::size_t d : h.shape) {
        auto m = common::mul_size(count, d);
        if (!m) return runtime_error("shape " + shape_text(h.shape) + " 过大");
        count = *m;
    }
    auto bytes = common::mul_size(count, sizeof(float));
    const uint64_t data_size = file_size - preamble - header_len;
    // Tested before the data is allocated, so a header cannot ask for more memory than the file
    // has data. Shape (3, 4) needs 12 * 4 = 48 bytes; both missing and trailing bytes are errors.
    if (!bytes || static_cast<uint64_t>(*bytes) != data_size)
        return runtime_error("数据长度不符: shape " + shape_text(h.shape) + " 需要 " +
                             (bytes ? std::to_string(*bytes) : std::string("过多")) + " 字节，文件中有 " +
                             std::to_string(data_size) + " 字节");

    NpyF32 out;
    out.shape = h.shape;
    out.data.resize(count);
    if (count > 0 && !read_exact(f.fd, out.data.data(), *bytes, err)) {
        if (err) return runtime_error("读取文件失败 " + path + ": " + os_text(err));
        return runtime_error("文件在数据中途结束");
    }
    // Little-endian data is used as read. Here each value's four bytes are reversed through an
    // integer, so the unswapped pattern is not used as a float.
    if (big_endian) {
        for (float& v : out.data) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            u = __builtin_bswap32(u);
            std::memcpy(&v, &u, 4);
        }
    }
    // With a single row or column both orders give the same sequence, so there is nothing to move.
    if (h.fortran_order && rank == 2 && h.shape[0] > 1 && h.shape[1] > 1) {
        const std::size_t r = h.shape[0], c = h.shape[1];
        std::vector<float> c_order(count);
        // The file holds whole columns one after another. With r = 2 and c = 3, element (0, 1) is
        // at 1 * 2 + 0 = 2 in the file and goes to 0 * 3 + 1 = 1.
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t i = 0; i < r; ++i) c_order[i * c + j] = out.data[j * r + i];
        out.data = std::move(c_order);
    }
    return out;
}

std::string npy_v1_header(const char* descr, const std::vector<std::size_t>& shape) {
    std::string dict = "{'descr': '";
    // Inserted without escaping, so `descr` must not contain a quote or a backslash.
    dict += descr;
    dict += "', 'fortran_order': False, 'shape': ";
    dict += shape_text(shape);
    dict += ", }";
    // magic (6) + version (2) + length (2) + dict + padding + "\n", a multiple of 64 in all.
    std::size_t total = 10 + dict.size() + 1;
    // Rounds up to the next multiple of 64. For "<f4" and (3, 4) the dict has 59 characters, so
    // total is 70, padded is 128 and 58 spaces are added.
    std::size_t padded = (total + 63) / 64 * 64;
    dict.append(padded - total, ' ');
    dict += '\n';
    std::string out(reinterpret_cast<const char*>(kMagic), 6);
    out += '\x01';
    // Appended as a single char; as a C string the zero byte would be lost.
    out += '\x00';
    // The stored length covers the dict, its padding and the line feed, but not the ten bytes
    // before them: 128 - 10 = 118 in the example, stored as 76 00.
    const std::size_t hl = dict.size();
    out += static_cast<char>(hl & 0xff);
    out += static_cast<char>((hl >> 8) & 0xff);
    out += dict;
    return out;
}

}  // namespace zb::redo_r4
