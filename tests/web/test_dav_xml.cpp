// Request bodies and headers of the file managers' protocol, read without
// a server: what is accepted, what each part reads as, and what is refused.
#include "DavXml.h"

#include <gtest/gtest.h>

using namespace quill::web;

namespace {

// Two property names, each with its own namespace declaration, read back as (namespace, local
// name) pairs.
const char kPropfind[] = R"(<?xml version="1.0" encoding="utf-8"?>
<propfind xmlns="DAV:"><prop>
<getcontentlength xmlns="DAV:"/>
<foo xmlns="http://example.com/neon/litmus/"/>
</prop></propfind>
)";

TEST(DavBody, PropfindReadsItsKindAndNames)
{
    const PropfindRequest prop = ParsePropfind(kPropfind);
    ASSERT_TRUE(prop.ok) << prop.error;
    EXPECT_EQ(prop.kind, PropfindRequest::Kind::Prop);
    // Compared as a vector, so document order matters.
    EXPECT_EQ(prop.props,
        (std::vector<PropName> {
            { "DAV:", "getcontentlength" }, { "http://example.com/neon/litmus/", "foo" } }));
    // An empty body asks for all properties.
    EXPECT_EQ(ParsePropfind("").kind, PropfindRequest::Kind::AllProp);
    // A prefix bound to DAV: counts the same as a default namespace; names are resolved, not
    // matched by prefix.
    EXPECT_EQ(ParsePropfind(R"(<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)").kind,
        PropfindRequest::Kind::PropName);
}

TEST(DavBody, HostileOrMalformedBodiesAreRefused)
{
    std::string deep = "<D:propfind xmlns:D=\"DAV:\">";
    // 100 nested elements, never closed.
    for (int i = 0; i < 100; ++i)
        deep += "<x>";
    // Refused bodies: an unknown root, a prefix bound to an empty namespace, an entity
    // declaration, content after the root, the right name in another namespace, deep nesting, and
    // a body one byte over kMaxDavBody. In the last one, the leading spaces count toward the
    // limit.
    const std::string cases[] = {
        "<foo>",
        R"(<D:propfind xmlns:D="DAV:"><D:prop><bar:foo xmlns:bar=""/></D:prop></D:propfind>)",
        R"(<!DOCTYPE d [<!ENTITY a "aaaa">]><D:propfind xmlns:D="DAV:"><D:prop>&a;</D:prop></D:propfind>)",
        R"(<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind><again/>)",
        R"(<propfind xmlns="urn:other"><allprop/></propfind>)",
        deep,
        std::string(kMaxDavBody + 1, ' ') + "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body.substr(0, 80));
        // Each body is refused by all three parsers, not only the one whose root it names.
        EXPECT_FALSE(ParsePropfind(body).ok);
        EXPECT_FALSE(ParsePropPatch(body).ok);
        EXPECT_FALSE(ParseLockInfo(body).ok);
    }
}

TEST(DavBody, PropPatchKeepsValuesWithTheirNamespaces)
{
    // Changes come in document order, set before remove. xmlns="" gives an empty namespace.
    const PropPatchRequest patch = ParsePropPatch(R"(<?xml version="1.0"?>
<D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://ns.example/z">
 <D:set><D:prop><Z:author><Z:name>Jo &amp; <b xmlns="urn:b">Mo</b></Z:name></Z:author>
  <empty xmlns=""/></D:prop></D:set>
 <D:remove><D:prop><Z:gone/></D:prop></D:remove>
</D:propertyupdate>)");
    ASSERT_TRUE(patch.ok) << patch.error;
    ASSERT_EQ(patch.changes.size(), 3u);
    EXPECT_EQ(patch.changes[0].prop, (PropName { "http://ns.example/z", "author" }));
    EXPECT_EQ(patch.changes[1].prop, (PropName { "", "empty" }));
    EXPECT_TRUE(patch.changes[2].remove);
    // The kept element reads back as the same property, markup and all.
    EXPECT_EQ(ElementName(patch.changes[0].element), patch.changes[0].prop);
    EXPECT_EQ(ElementName(patch.changes[1].element), patch.changes[1].prop);
    // The kept element is raw markup, so the entity stays escaped rather than decoded.
    EXPECT_NE(patch.changes[0].element.find("Jo &amp; "), std::string::npos) << patch.changes[0].element;
    // Namespace declarations nested inside the value are kept with it.
    EXPECT_NE(patch.changes[0].element.find("urn:b"), std::string::npos);
}

TEST(DavBody, LockInfoScopeAndOwner)
{
    const LockRequest lock
        = ParseLockInfo(R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope>
<D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:jo@example</D:href></D:owner></D:lockinfo>)");
    ASSERT_TRUE(lock.ok) << lock.error;
    EXPECT_TRUE(lock.shared);
    // The owner is kept as markup that contains the href's text.
    EXPECT_NE(lock.owner.find("mailto:jo@example"), std::string::npos);
    // An empty body is accepted.
    EXPECT_TRUE(ParseLockInfo("").ok); // a refresh
    // A lock body without a scope is refused.
    EXPECT_FALSE(
        ParseLockInfo(R"(<D:lockinfo xmlns:D="DAV:"><D:locktype><D:write/></D:locktype></D:lockinfo>)").ok);
}

TEST(DavHeaders, DepthOverwriteTimeout)
{
    EXPECT_EQ(ParseDepth("0"), Depth::Zero);
    // Leading whitespace is allowed. A depth other than the listed forms, such as 2, is refused.
    EXPECT_EQ(ParseDepth(" Infinity"), Depth::Infinity);
    EXPECT_EQ(ParseDepth("2"), std::nullopt);
    EXPECT_EQ(ParseOverwrite("F"), false);
    EXPECT_EQ(ParseOverwrite("yes"), std::nullopt);
    // Values above the cap of 86400 become the cap, whichever of several values is used. An
    // unreadable entry is passed over for the next one, and an unknown unit or an empty header
    // gives no value.
    const struct {
        const char* header;
        std::optional<int64_t> seconds;
    } timeouts[] = {
        { "Second-600", 600 },
        { "Infinite, Second-4100000000", 86400 },
        { "Second-99999999999999999999999", 86400 },
        { "Second-x, Second-20", 20 },
        { "Minute-5", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : timeouts)
        EXPECT_EQ(ParseTimeout(c.header, 86400), c.seconds) << c.header;
}

TEST(DavHeaders, DestinationTargets)
{
    // The authority keeps its port, the path stays percent-encoded, and the query is dropped.
    const auto url = ParseDavTarget("http://127.0.0.1:8080/a%20b/c?q");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->authority, "127.0.0.1:8080");
    EXPECT_EQ(url->path, "/a%20b/c");
    // A bare path has an empty authority, and a URL without a path gets "/".
    EXPECT_EQ(ParseDavTarget("/x")->authority, "");
    EXPECT_EQ(ParseDavTarget("http://h")->path, "/");
    // Refused targets: empty, no leading slash, a scheme other than http, an empty host, a
    // relative path, and a raw space.
    for (const char* bad : { "", "x", "ftp://h/x", "http:///x", "relative/x", "/a b" })
        EXPECT_FALSE(ParseDavTarget(bad)) << bad;
}

TEST(DavHeaders, IfLists)
{
    // One tagged resource heads two lists, and each list carries the tag. A state token and an
    // entity tag may mix, and Not negates only its own condition.
    const auto lists = ParseIf(R"(<http://h/a> (<urn:uuid:1> ["e1"]) (Not <DAV:no-lock> ["e2"]))");
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ((*lists)[0].resource, "http://h/a");
    EXPECT_EQ((*lists)[1].resource, "http://h/a");
    EXPECT_EQ((*lists)[0].conditions[0].value, "urn:uuid:1");
    EXPECT_TRUE((*lists)[0].conditions[1].etag);
    // The entity tag keeps its quotes.
    EXPECT_EQ((*lists)[0].conditions[1].value, "\"e1\"");
    EXPECT_TRUE((*lists)[1].conditions[0].negated);
    ASSERT_TRUE(ParseIf("(<urn:uuid:2>)"));
    // An untagged list has no resource at all, not an empty one.
    EXPECT_FALSE(ParseIf("(<urn:uuid:2>)")->front().resource);
    for (const char* bad :
        { "", "()", "(<a>", "<http://h/a>", "(<a>) <http://h/b> (<c>)", "(Nope <a>)", "(<>)" })
        EXPECT_FALSE(ParseIf(bad)) << bad;
}

} // namespace
