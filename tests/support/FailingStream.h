// A stream that fails on purpose, for tests of how a transfer ends when the
// file layer gives up.
#pragma once

#include "Stream.h"

#include <memory>
#include <string>

namespace quill::test {

// Passes everything to another stream until its nth write or its nth read
// (counted from 1; 0 for never), which raises the stream's error, as does
// every write (read) after it.
class FailingStream : public TStream {
public:
    FailingStream(std::unique_ptr<TStream> inner, int failingWrite, int failingRead = 0);
    // Over a memory stream of its own.
    explicit FailingStream(int failingWrite);
    // The memory stream's bytes (empty over another stream).
    const std::string& Data() const;

    qint64 Read(char* buf, qint64 max) override;
    void Write(const char* buf, qint64 len) override;
    void Seek(qint64 position) override { inner_->Seek(position); }
    qint64 Position() const override { return inner_->Position(); }
    void Truncate(qint64 size) override { inner_->Truncate(size); }
    bool AtEnd() const override { return inner_->AtEnd(); }

private:
    std::unique_ptr<TStream> inner_;
    const TMemoryStream* memory_ = nullptr;
    int failingWrite_;
    int failingRead_;
    int writes_ = 0;
    int reads_ = 0;
};

} // namespace quill::test
