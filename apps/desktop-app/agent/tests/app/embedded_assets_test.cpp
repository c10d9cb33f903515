/*
 * Checks the built front end compiled into the program: the asset table holds six entries with the
 * index page first, and lookups drop the query and fragment, then match the path exactly, with ""
 * and "/" meaning the index page. The MIME type follows the final file name's extension. Every
 * compressed entry must decode to its recorded size and SHA-256, and damaged data yields an error
 * that names the path.
 */
#include "app/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/app_config.hpp"
#include "base/crypto.hpp"

namespace tessaryn {
namespace {

TEST(EmbeddedAssets, HoldsTheSixFilesOfTheBuiltPage) {
  auto assets = embedded_assets();
  ASSERT_EQ(assets.size(), 6u);
  EXPECT_EQ(assets[0].path, "/index.html");
  std::set<std::string> kinds;
  for (const auto& asset : assets) {
    EXPECT_GT(asset.size, 0u) << asset.path;
    EXPECT_FALSE(asset.compressed.empty()) << asset.path;
    // Only the hashed files under /assets/ are collected, and together they must give exactly one
    // stylesheet type and one script type.
    if (asset.path.starts_with("/assets/")) kinds.insert(std::string(asset.mime_type));
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"text/css; charset=utf-8", "text/javascript; charset=utf-8"}));
  for (auto fixed : {"/icon.png", "/favicon.ico", "/tessaryn-logo.png"}) {
    EXPECT_NE(find_embedded_asset(fixed), nullptr) << fixed;
  }
}

TEST(EmbeddedAssets, FindsByExactPathAfterCuttingTheQuery) {
  const EmbeddedAsset* index = find_embedded_asset("/index.html");
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string_view request;
    const EmbeddedAsset* expected;
  };
  // Only the query and fragment are cut: a missing leading slash, a different letter case, a
  // trailing slash, a directory or a ".." segment finds nothing.
  const Case cases[] = {
      {"/", index},
      {"", index},
      {"/?view=blocked&app=ChatGPT", index},
      {"/index.html?view=blocked", index},
      {"/index.html#top", index},
      {"/?", index},
      {"/icon.png?v=2", find_embedded_asset("/icon.png")},
      {"index.html", nullptr},
      {"/INDEX.HTML", nullptr},
      {"/index.html/", nullptr},
      {"/assets/", nullptr},
      {"/../index.html", nullptr},
      {"/missing.js", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(find_embedded_asset(c.request), c.expected) << c.request;
}

TEST(EmbeddedAssets, MimeTypesFollowTheFileName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-AbC123.js", "text/javascript; charset=utf-8"},
      {"/assets/style-x.css", "text/css; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/noextension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
}

TEST(EmbeddedAssets, DecodesEveryFileToTheBytesTheBuildHashed) {
  for (const auto& asset : embedded_assets()) {
    auto bytes = decompress_embedded_asset(asset);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
    // The decoded bytes are checked against the recorded digest, so a wrong table entry fails here
    // as well as corrupt data.
    EXPECT_EQ(sha256_hex(std::string_view(*bytes)), asset.sha256_hex) << asset.path;
  }
}

TEST(EmbeddedAssets, TheEntryPageLoadsTheEmbeddedScriptAndStylesheetWithNothingInline) {
  auto page = decompress_embedded_asset(*find_embedded_asset("/"));
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->find("<title>Tessaryn AI Security</title>"), std::string::npos);
  EXPECT_NE(page->find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
  for (const auto& asset : embedded_assets()) {
    if (!asset.path.starts_with("/assets/")) continue;
    // Each script and stylesheet must appear as a quoted path in the page, and the checks below
    // forbid any inline style.
    EXPECT_NE(page->find("\"" + std::string(asset.path) + "\""), std::string::npos) << asset.path;
  }
  EXPECT_EQ(page->find("<style"), std::string::npos);
  EXPECT_EQ(page->find(" style="), std::string::npos);
}

TEST(EmbeddedAssets, DamagedBytesAreReportedNotServed) {
  const EmbeddedAsset& original = *find_embedded_asset("/index.html");
  // The damaged string owns the bytes the truncated entry points to, so it has to live until
  // decompression has finished.
  std::string damaged(reinterpret_cast<const char*>(original.compressed.data()), original.compressed.size());
  // Keeping only the first half of the compressed stream must end in the path-naming error, not in
  // bytes served short.
  damaged.resize(damaged.size() / 2);
  EmbeddedAsset truncated = original;
  truncated.compressed = {reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()};
  auto result = decompress_embedded_asset(truncated);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The embedded front-end file /index.html could not be decoded.");
}

}  // namespace
}  // namespace tessaryn
