// A str under construction, for the text forms the modules print.
//
// The characters are kept in the widest of the interpreter's three kinds
// (1, 2 or 4 bytes a character) written so far, and the largest character
// is tracked exactly (a whole str's maximum is known from its canonical
// form; a range of one is scanned unless the str is ASCII), so the str made
// at the end is the canonical one without another pass.  Unlike the
// interpreter's own writer, what was written can be read back and taken
// back (`truncate`), and short pieces are moved without a call.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <cstring>

#ifdef Py_DEBUG
extern "C" int _PyUnicode_CheckConsistency(PyObject* op, int check_content);
#endif

namespace pm {

class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() {
        if (data_ != small_) PyMem_Free(data_);
    }

    Py_ssize_t size() const { return size_; }
    void truncate(Py_ssize_t at) { size_ = at; }
    // Room for at least n characters from the start (a size hint).
    void reserve(Py_ssize_t n) {
        if (n > capacity_ - size_) grow(n, kind_);
    }

    void ch(char c) {
        char* at = room(1);
        if (kind_ == PyUnicode_1BYTE_KIND)
            *at = c;
        else
            copy(&c, PyUnicode_1BYTE_KIND, at, kind_, 1);
        ++size_;
    }
    void ascii(const char* s, Py_ssize_t n) {
        char* at = room(n);
        if (kind_ == PyUnicode_1BYTE_KIND)
            move_bytes(at, s, static_cast<std::size_t>(n));
        else
            copy(s, PyUnicode_1BYTE_KIND, at, kind_, n);
        size_ += n;
    }
    // The characters of a str (a subclass's too, as str.join takes them).
    void str(PyObject* s) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        char* at = room(n, kind);
        copy(PyUnicode_DATA(s), kind, at, kind_, n);
        size_ += n;
        Py_UCS4 top = PyUnicode_MAX_CHAR_VALUE(s);
        if (top > max_) max_ = top;
    }
    // s[start:end]
    void sub(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        Py_ssize_t n = end - start;
        if (n <= 0) return;
        int kind = PyUnicode_KIND(s);
        char* at = room(n, kind);
        copy(static_cast<const char*>(PyUnicode_DATA(s)) + start * kind, kind, at, kind_, n);
        size_ += n;
        if (max_ < 1114111 && !PyUnicode_IS_ASCII(s)) {
            Py_UCS4 top = max_of(s, start, end);
            if (top > max_) max_ = top;
        }
    }
    // The text from `from` on, as a str; the text ends at `from` again.
    Ref take(Py_ssize_t from) {
        // (the interpreter finds the canonical kind of the characters taken)
        Ref s = own(PyUnicode_FromKindAndData(kind_, data_ + from * kind_, size_ - from));
        size_ = from;
        return checked(std::move(s));
    }
    Ref finish() {
        // The largest character written is an upper bound once text was
        // taken back (truncate, take): a wide character may have gone with
        // it.  Only ASCII text (the bound 127) is known to be ASCII still;
        // any other is measured again as the str is made, so the str is
        // always in the interpreter's canonical form.
        if (max_ > 127 || kind_ != PyUnicode_1BYTE_KIND)
            return checked(own(PyUnicode_FromKindAndData(kind_, data_, size_)));
        Ref s = own(PyUnicode_New(size_, 127));
        if (size_) std::memcpy(PyUnicode_DATA(s.get()), data_, static_cast<std::size_t>(size_));
        return checked(std::move(s));
    }

    // n bytes, n small most of the time: fixed-size moves instead of a call
    static void move_bytes(char* dst, const char* src, std::size_t n) {
        // (a text's size fits Py_ssize_t: saying so keeps the compiler from
        // warning about copies larger than any object)
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) __builtin_unreachable();
        if (n >= 8 && n <= 16) {
            std::uint64_t a, b;
            std::memcpy(&a, src, 8);
            std::memcpy(&b, src + n - 8, 8);
            std::memcpy(dst, &a, 8);
            std::memcpy(dst + n - 8, &b, 8);
        } else if (n >= 4 && n < 8) {
            std::uint32_t a, b;
            std::memcpy(&a, src, 4);
            std::memcpy(&b, src + n - 4, 4);
            std::memcpy(dst, &a, 4);
            std::memcpy(dst + n - 4, &b, 4);
        } else if (n < 4) {
            for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
        } else {
            std::memcpy(dst, src, n);
        }
    }
    // n characters from kind `from` to kind `to` (from <= to)
    static void copy(const void* src, int from, void* dst, int to, Py_ssize_t n) {
        if (n <= 0) return;
        if (from == to)
            move_bytes(static_cast<char*>(dst), static_cast<const char*>(src),
                       static_cast<std::size_t>(n) * static_cast<std::size_t>(to));
        else if (from == PyUnicode_1BYTE_KIND && to == PyUnicode_2BYTE_KIND)
            widen<Py_UCS1, Py_UCS2>(src, dst, n);
        else if (from == PyUnicode_1BYTE_KIND)
            widen<Py_UCS1, Py_UCS4>(src, dst, n);
        else
            widen<Py_UCS2, Py_UCS4>(src, dst, n);
    }

protected:
    // Room for n more characters of `kind` (1 for ASCII): where to write them.
    char* room(Py_ssize_t n, int kind = PyUnicode_1BYTE_KIND) {
        if (kind > kind_ || n > capacity_ - size_) [[unlikely]]
            grow(n, kind);
        return data_ + size_ * kind_;
    }
    int kind() const { return kind_; }
    const char* data() const { return data_; }
    void advance(Py_ssize_t n) { size_ += n; }

private:
    // Every str the buffer makes passes the interpreter's own consistency
    // check in a debug build (which aborts on a malformed one).
    static Ref checked(Ref s) {
#ifdef Py_DEBUG
        _PyUnicode_CheckConsistency(s.get(), 1);
#endif
        return s;
    }
    template <class From, class To>
    static void widen(const void* src, void* dst, Py_ssize_t n) {
        const From* s = static_cast<const From*>(src);
        To* d = static_cast<To*>(dst);
        for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<To>(s[i]);
    }
    // The largest character of s[start:end], as the maximum of a canonical form.
    static Py_UCS4 max_of(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        if (PyUnicode_IS_ASCII(s)) return 127;
        if (start == 0 && end == PyUnicode_GET_LENGTH(s)) return PyUnicode_MAX_CHAR_VALUE(s);
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        Py_UCS4 top = 0;
        for (Py_ssize_t i = start; i < end; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c > top) top = c;
        }
        return top < 128 ? 127 : top < 256 ? 255 : top < 65536 ? 65535 : 1114111;
    }
    [[gnu::noinline]] void grow(Py_ssize_t n, int kind) {
        if (n > PY_SSIZE_T_MAX / 8 - size_) {
            PyErr_NoMemory();
            raise();
        }
        Py_ssize_t capacity = capacity_;
        while (capacity - size_ < n) capacity *= 2;
        int to = kind > kind_ ? kind : kind_;
        auto bytes = static_cast<std::size_t>(capacity) * static_cast<std::size_t>(to);
        char* fresh = static_cast<char*>(PyMem_Malloc(bytes));
        if (!fresh) {
            PyErr_NoMemory();
            raise();
        }
        copy(data_, kind_, fresh, to, size_);
        if (data_ != small_) PyMem_Free(data_);
        data_ = fresh;
        capacity_ = capacity;
        kind_ = to;
    }

    char* data_ = small_;
    Py_ssize_t size_ = 0, capacity_ = sizeof small_;
    int kind_ = PyUnicode_1BYTE_KIND;
    Py_UCS4 max_ = 127;
    char small_[256];
};

}  // namespace pm
