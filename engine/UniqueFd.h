// An owned system descriptor (socket, file, epoll or eventfd): closed with
// its owner, handed on by move. Every descriptor the engine opens lives in one
// of these from the moment it is made, so no error path can leak it.
#pragma once

#include <QtGlobal>

#include <utility>

namespace quill {

class UniqueFd {
public:
    using Value = qintptr; // wide enough for a socket handle on every system
    static constexpr Value kInvalid = -1;

    UniqueFd() = default;
    explicit UniqueFd(Value fd) noexcept
        : fd_(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    Value get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives the descriptor up without closing it.
    Value release() noexcept { return std::exchange(fd_, kInvalid); }
    // Closes the descriptor held, if any, and takes `fd`.
    void reset(Value fd = kInvalid) noexcept
    {
        const Value old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd)
            CloseDescriptor(old);
    }

private:
    // The system's close; defined with the OS-specific code (UniqueFd_posix.cpp).
    static void CloseDescriptor(Value fd) noexcept;

    Value fd_ = kInvalid;
};

} // namespace quill
