// The five things a visitor may be allowed to change, as a plain value the
// settings, the dialogs and the command line can name without the engine.
#pragma once

#include <optional>
#include <string>

namespace quill {

enum class AccessRight { CreateDir, DeleteDir, Upload, DeleteFiles, Rename };

struct AccessRights {
    bool createDir = false;
    bool deleteDir = false;
    bool upload = false;
    bool deleteFiles = false;
    bool rename = false;

    bool Has(AccessRight right) const;
    void Set(AccessRight right, bool on);
    static AccessRights All();
};

// Reads "CreateDir,Upload" (case-insensitive, comma-separated), or "all" /
// "none". Nothing, with the offending word in `error`, for an unknown right.
std::optional<AccessRights> ParseAccessRights(const std::string& text, std::string& error);

} // namespace quill
