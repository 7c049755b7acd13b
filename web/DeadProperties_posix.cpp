/*
 * Stores each client property of a file or folder as one extended attribute, named by a fixed
 * prefix plus a SHA-1 hex digest of the property's namespace and name, with the element document
 * as its value. Reading lists the entry's attributes, keeps those under the prefix and fetches
 * each value. Writing and removing call setxattr and removexattr directly with the digest name.
 * Because the names come only from the digest, a copy can move attributes under the same names
 * without knowing which property each one holds.
 */
#include "DeadProperties.h"

#include <QCryptographicHash>

#include <sys/xattr.h>

#include <cerrno>

namespace quill::web {

namespace {

constexpr char kPrefix[] = "user.quill.prop.";

// One attribute per property, named by a digest of the property's name
// (names may be longer than an attribute's name can be).
std::string AttributeName(const PropName& name)
{
    // The newline keeps the two parts apart, so namespace "a" with name "bc" and namespace "ab"
    // with name "c" give different keys.
    const std::string key = name.ns + '\n' + name.name;
    return kPrefix
        + QCryptographicHash::hash(
            QByteArrayView(key.data(), static_cast<qsizetype>(key.size())), QCryptographicHash::Sha1)
              .toHex()
              .toStdString();
}

std::vector<std::string> AttributeNames(const std::string& path)
{
    std::vector<std::string> out;
    // The list can grow between the size query and the read (ERANGE), so up to three tries are
    // made before nothing is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
        if (size <= 0)
            return out;
        std::string names(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::listxattr(path.c_str(), names.data(), names.size());
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0)
            return out;
        names.resize(static_cast<std::size_t>(got));
        // The list holds names, each ended by a NUL. Only names starting with kPrefix are kept, so
        // the entry's other attributes are never touched.
        for (std::size_t i = 0; i < names.size();) {
            const std::size_t end = names.find('\0', i);
            const std::string one = names.substr(i, end - i);
            if (one.rfind(kPrefix, 0) == 0)
                out.push_back(one);
            if (end == std::string::npos)
                break;
            i = end + 1;
        }
        return out;
    }
    return out;
}

std::string Attribute(const std::string& path, const std::string& name)
{
    // This uses the same size-then-read retry as AttributeNames. A missing attribute, an empty
    // value and any failure all give an empty string.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size <= 0)
            return {};
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0)
            return {};
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
    return {};
}

} // namespace

std::vector<std::string> ReadDeadProperties(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& name : AttributeNames(path)) {
        std::string value = Attribute(path, name);
        // An empty value cannot be told apart from a failed read, so it is left out.
        if (!value.empty())
            out.push_back(std::move(value));
    }
    return out;
}

int WriteDeadProperty(const std::string& path, const PropName& name, const std::string& element)
{
    if (::setxattr(path.c_str(), AttributeName(name).c_str(), element.data(), element.size(), 0) == 0)
        return 0;
    // EOPNOTSUPP is reported as ENOTSUP, the value callers are told to look for.
    return errno == EOPNOTSUPP ? ENOTSUP : errno;
}

int RemoveDeadProperty(const std::string& path, const PropName& name)
{
    // Removing a property the entry does not have (ENODATA) counts as done.
    if (::removexattr(path.c_str(), AttributeName(name).c_str()) == 0 || errno == ENODATA)
        return 0;
    return errno == EOPNOTSUPP ? ENOTSUP : errno;
}

void CopyDeadProperties(const std::string& from, const std::string& to)
{
    // Names are copied unchanged, since the digest depends only on the property's name and so
    // stays right on the new entry.
    for (const std::string& name : AttributeNames(from)) {
        const std::string value = Attribute(from, name);
        ::setxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0);
    }
}

} // namespace quill::web
