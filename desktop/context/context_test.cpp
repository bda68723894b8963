/*
 * Checks asset serving, the embedded configuration and the window permissions against the data
 * built into the program. The asset tests take script names from the table and recompute the
 * digests from the decompressed bytes, so they hold when the front end's scripts change. The
 * configuration and permission tests instead state literal values, which have to be edited
 * together with the document or the grant table. No fixture is shared between the tests.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "context/app_config.hpp"
#include "context/assets.hpp"
#include "context/capabilities.hpp"

namespace {

// Builds a policy source from the SHA-256 of the data. The 32 digest bytes become 44 base64
// characters plus a terminating zero, which fit the 64-byte buffer; the returned length leaves the
// zero out.
std::string csp_digest(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The first script of the embedded table (the front end's build names its
// scripts by content, the stand-in page by hand).
std::string some_script() {
  // An empty result means the table has no script, which the caller has to check before using it.
  for (const auto& e : assets::entries())
    if (e.path.ends_with(".js")) return std::string(e.path);
  return "";
}

TEST(Assets, RequestPathsResolveToTableEntries) {
  const std::string script = some_script();
  ASSERT_FALSE(script.empty());
  // Has to be a named string: the rows below keep only its character pointer, and so does the row
  // for the plain script.
  const std::string with_query = script + "?v=2#top";
  const struct {
    const char* request;
    const char* served;
  } rows[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/splash", "/splash.html"},
      {"splash.html", "/splash.html"},
      {script.c_str(), script.c_str()},
      {with_query.c_str(), script.c_str()},
      {"/Splash.html", "/index.html"},          // exact, case-sensitive match only
      {"/nothing/here.png", "/index.html"},     // unknown paths fall back to the main page
      {"/../../etc/passwd", "/index.html"},     // never leaves the table
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    const auto resp = assets::serve(r.request);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->path, r.served);
    // Comparing with the expected entry's own bytes shows that the fallback rows deliver the main
    // page's content and not just its path.
    EXPECT_EQ(resp->bytes, *assets::lookup(r.served));
    EXPECT_EQ(resp->csp.empty(), !resp->path.ends_with(".html"));
  }
  // Needs lookup, because serve would hide the miss by falling back to the main page.
  EXPECT_FALSE(assets::lookup("/INDEX.HTML").has_value());
  EXPECT_EQ(assets::serve("/")->mime_type, "text/html");
  EXPECT_EQ(assets::serve(script)->mime_type, "text/javascript");
}

// Hashes each script as a browser would receive it, after decompression, and expects that digest
// in the policy of both pages.
TEST(Assets, PolicyCarriesTheDigestOfEveryScript) {
  std::vector<std::string> expected;
  for (const auto& e : assets::entries()) {
    EXPECT_FALSE(e.stored.empty());
    if (!e.path.ends_with(".js")) continue;
    const auto bytes = assets::lookup(e.path);
    ASSERT_TRUE(bytes.has_value()) << e.path;
    expected.push_back(csp_digest(*bytes));
  }
  // Without this, a table with no scripts would let the digest loop below pass without checking
  // anything.
  ASSERT_FALSE(expected.empty());
  // Compares order as well as content, so the digests must stand in table order. It also requires
  // that "/index.html" has no inline scripts, whose digests would follow at the end.
  EXPECT_EQ(assets::script_sources("/index.html"), expected);
  for (const char* page : {"/", "/splash"}) {
    const std::string csp = assets::serve(page)->csp;
    const std::size_t script_src = csp.find("script-src 'self'");
    ASSERT_NE(script_src, std::string::npos) << csp;
    // Narrows the search to the script-src directive, so that a digest placed in another directive
    // does not count. If no ";" follows, the cut runs to the end of the policy.
    const std::string directive = csp.substr(script_src, csp.find(';', script_src) - script_src);
    for (const auto& d : expected) EXPECT_NE(directive.find(d), std::string::npos) << page << " lacks " << d;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // policy begins with default-src.
    EXPECT_EQ(csp.rfind("default-src 'self'", 0), 0u);
  }
}

// The shell's media origin goes into media-src of every page's policy,
// and nowhere else; without one the policy is the configuration's.
TEST(Assets, PolicyNamesTheMediaOriginInMediaSrcOnly) {
  // Cuts one directive out of a policy, up to the next ";" or the end, and gives an empty string
  // if the name is absent. The space after the name keeps "script-src" from matching
  // "script-src-elem".
  const auto directive = [](const std::string& csp, const std::string& name) {
    const std::size_t at = csp.find(name + " ");
    return at == std::string::npos ? std::string() : csp.substr(at, csp.find(';', at) - at);
  };
  const std::string origin = "http://127.0.0.1:40123";
  const std::string plain = assets::serve("/")->csp;
  const std::string with = assets::serve("/", origin)->csp;
  EXPECT_EQ(directive(plain, "media-src"), "media-src 'self' asset: http://asset.localhost data: blob:");
  EXPECT_EQ(directive(with, "media-src"), "media-src 'self' asset: http://asset.localhost data: blob: " + origin);
  // First and last occurrence coincide when there is just one. Both would also agree if the origin
  // were missing, but the media-src comparison above rules that out.
  EXPECT_EQ(with.find(origin), with.rfind(origin));  // named once
  EXPECT_EQ(directive(with, "img-src"), directive(plain, "img-src"));
  EXPECT_EQ(directive(with, "connect-src"), directive(plain, "connect-src"));
  EXPECT_EQ(directive(assets::serve("/splash", origin)->csp, "media-src"), directive(with, "media-src"));
}

// Covers ".aif" beside ".aiff", and "a.audio" as a name whose ending is unknown although it begins
// like an audio type.
TEST(Assets, AudioFilesHaveTheirOwnTypes) {
  const struct {
    const char* name;
    const char* type;
  } rows[] = {{"0123456789abcdef.mp3", "audio/mpeg"}, {"a.wav", "audio/wav"},   {"a.m4a", "audio/mp4"},
              {"a.flac", "audio/flac"},               {"a.ogg", "audio/ogg"},   {"a.aif", "audio/aiff"},
              {"a.aiff", "audio/aiff"},               {"a.audio", "application/octet-stream"}};
  for (const auto& r : rows) EXPECT_EQ(assets::mime_type(r.name), r.type) << r.name;
}

TEST(AppConfig, WindowsAndSettingsOfTheEmbeddedDocument) {
  const auto& c = app_config::embedded();
  EXPECT_EQ(c.product_name, "Zelto Key");
  EXPECT_EQ(c.version, "2.6.0");
  EXPECT_EQ(c.identifier, "com.dorvik.zeltokey");
  // Stops the test here on a different count, since the next lines index both windows. The order
  // matters too: splash first, main second.
  ASSERT_EQ(c.windows.size(), 2u);
  const auto& splash = c.windows[0];
  const auto& main = c.windows[1];
  EXPECT_EQ(splash.label, "splash");
  EXPECT_EQ(splash.url, "splash.html");
  EXPECT_EQ(std::make_pair(splash.width, splash.height), std::make_pair(420, 340));
  EXPECT_FALSE(splash.resizable);
  EXPECT_FALSE(splash.decorations);
  EXPECT_TRUE(splash.transparent && splash.always_on_top && splash.skip_taskbar);
  EXPECT_EQ(splash.background->a, 0);
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "/");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1440, 900));
  EXPECT_EQ(main.min_width, 480);
  EXPECT_EQ(main.min_height, 320);
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.background->r, 0x0A);
  EXPECT_EQ(c.asset_scope, (std::vector<std::string>{"$APPLOCALDATA/playback-cache/**", "$RESOURCE/**"}));
  const auto key = app_config::embedded_text_at("/plugins/updater/pubkey");
  ASSERT_TRUE(key.has_value());
  // Pins only the length of the text, so a truncated value is noticed without repeating it here.
  EXPECT_EQ(key->size(), 152u);
  EXPECT_FALSE(app_config::embedded_text_at("/plugins/updater/endpoints").has_value());  // not a text
}

TEST(AppConfig, ColoursAndBrokenDocuments) {
  // Six digits give an opaque colour with alpha 255, while eight digits carry the alpha in the
  // last two. The rejected forms are an empty text, a missing "#", five digits, a non-hex digit
  // and seven digits.
  EXPECT_EQ(app_config::parse_colour("#0A0A0A")->g, 0x0A);
  EXPECT_EQ(app_config::parse_colour("#00000000")->a, 0);
  EXPECT_EQ(app_config::parse_colour("#ffffff")->a, 255);
  for (const char* bad : {"", "0A0A0A", "#0A0A0", "#0A0A0G", "#0A0A0A0"}) EXPECT_FALSE(app_config::parse_colour(bad)) << bad;
  // The first document is not complete JSON; the second parses as JSON but holds nothing except a
  // product name.
  EXPECT_THROW(app_config::parse("{"), app_config::ConfigError);
  EXPECT_THROW(app_config::parse("{\"productName\": \"x\"}"), app_config::ConfigError);
}

// The rows cover the three outcomes of a check: allowed, known but not granted, and not found. The
// label "other" shows that even a command both windows share is refused to a window without a
// grant.
TEST(Capabilities, WindowsGetOnlyTheirGrants) {
  const struct {
    const char* window;
    const char* key;
    const char* error;  // "" when allowed
  } rows[] = {
      {"main", "plugin:window|is_visible", ""},
      {"splash", "plugin:window|is_visible", ""},
      {"splash", "plugin:window|show", ""},
      {"splash", "plugin:window|close", ""},
      {"main", "plugin:window|show", "Command plugin:window|show not allowed by ACL"},
      {"splash", "plugin:window|set_focus", "Command plugin:window|set_focus not allowed by ACL"},
      {"splash", "plugin:window|hide", "Command plugin:window|hide not allowed by ACL"},
      {"splash", "plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
      {"main", "plugin:dialog|open", ""},
      {"main", "plugin:process|restart", ""},
      {"main", "plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {"main", "plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
      {"splash", "plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
      {"main", "plugin:deep-link|register", "Command plugin:deep-link|register not allowed by ACL"},
      {"other", "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {"main", "plugin:nosuch|x", "plugin nosuch not found"},
      {"main", "plugin:window|nosuch", "Command plugin:window|nosuch not found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.window) + " " + r.key);
    const auto v = capabilities::check(r.window, r.key);
    EXPECT_EQ(v.allowed, std::string(r.error).empty());
    EXPECT_EQ(v.error, r.error);
  }
  // Catches a grant added or dropped for a command that no row names. The sum is 92 shared keys,
  // 13 for "main" and 2 for "splash".
  EXPECT_EQ(capabilities::granted_key_count(), 107u);
}

TEST(Capabilities, OpenerScopes) {
  const auto v = capabilities::check("main", "plugin:opener|open_url");
  // A refused verdict has an empty scope, with which the second loop would pass without testing
  // any pattern.
  ASSERT_TRUE(v.allowed);
  for (const char* ok : {"https://zeltokey.example/help", "http://x", "mailto:a@b.c", "tel:123", "ms-windows-store://pdp"})
    EXPECT_TRUE(capabilities::url_allowed(ok, v.scope)) << ok;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "zeltokey://app/", "ftp://x", "HTTPS://x"})
    EXPECT_FALSE(capabilities::url_allowed(no, v.scope)) << no;
}

}  // namespace
