/*
 * Covers the mode table and the ways into it. mode_data::get cleans up the text it is given,
 * resolves aliases and falls back to the "nor" row, so it always has a row to return in these
 * cases. is_known_code and the id lookups do not fall back, which lets a caller tell a real code
 * from an unknown one. The remaining tests pin row contents and the mapping between codes and
 * numeric ids.
 */
#include "gamedata/modes.h"

#include <gtest/gtest.h>

#include "gamedata/enums.h"

namespace tf {
namespace {

TEST(ModeData, CodesAreTrimmedAndLowerCased) {
  const ModeData& ctf = mode_data::get(" CTF ");
  // Same address, so both spellings reach one shared row and no copy is made.
  EXPECT_EQ(&ctf, &mode_data::get("ctf"));
  EXPECT_EQ(ctf.code, "ctf");
  EXPECT_EQ(ctf.mode_id, 8);
  EXPECT_EQ(ctf.default_score_limit, 5);
  EXPECT_EQ(ctf.default_time_limit, 1800.0);
  EXPECT_EQ(ctf.infographic1, "CTF_INFOGRAPHIC_TEXT1");
}

TEST(ModeData, AliasesResolveToTheirCodes) {
  struct Case {
    const char* given;
    const char* code;
  };
  // "Classic-CTF" is lower-cased first and then matched as an alias. The last row's unknown names,
  // including the empty text, end at "nor"; "team deathmatch" is a display title, not a code.
  const Case cases[] = {{"zombie", "zom"},         {"classic_ctf", "cctf"},     {"Classic-CTF", "cctf"},
                        {"multihill", "mh"},       {"multi-hill", "mh"},        {"territory_control", "tc"},
                        {"territory-control", "tc"}, {"diamond", "dia"},        {"diamond_mine", "dia"},
                        {"demolition", "dem"},     {"occupation", "oc"},        {"tutorial", "tut"},
                        {"arena", "nor"},          {"", "nor"},                 {"team deathmatch", "nor"}};
  for (const Case& c : cases) EXPECT_EQ(mode_data::get(c.given).code, c.code) << c.given;
  EXPECT_TRUE(mode_data::is_known_code(" TDM"));
  // get would still return a row for "arena", so this check is how to notice that the fallback was
  // used.
  EXPECT_FALSE(mode_data::is_known_code("arena"));
}

TEST(ModeData, ClassicCtfPlaysInTheCtfScene) {
  const ModeData& cctf = mode_data::get("classic-ctf");
  // Classic CTF shares the numeric id of CTF, so the id alone cannot separate them. The code, the
  // classic flag, the class list and the 5400 second limit do.
  EXPECT_EQ(cctf.mode_id, MODE_CTF);
  EXPECT_TRUE(cctf.classic);
  EXPECT_EQ(cctf.allowed_classes, (std::vector<int>{CLASS_CLASSIC_SOLDIER}));
  EXPECT_EQ(cctf.default_time_limit, 5400.0);
  EXPECT_EQ(cctf.title_string, "CLASSIC_CTF_TITLE");
}

TEST(ModeData, Rows) {
  const ModeData& nor = mode_data::get("whatever");
  EXPECT_EQ(nor.mode_id, 0);
  // The fallback row borrows the TDM title but has infographic keys of its own.
  EXPECT_EQ(nor.title_string, "TDM_TITLE");
  EXPECT_EQ(nor.description_string, "");
  EXPECT_EQ(nor.infographic2, "NOR_INFOGRAPHIC_TEXT2");
  EXPECT_EQ(nor.default_score_limit, 10);
  EXPECT_EQ(nor.default_time_limit, 900.0);
  EXPECT_EQ(nor.allowed_classes, (std::vector<int>{0, 1, 12, 3, 16, 17}));

  // Class order is part of the comparison. This list is the tdm one with class 4 added, and tdm in
  // turn has class 2, which the fallback row lacks.
  EXPECT_EQ(mode_data::get("zombie").allowed_classes, (std::vector<int>{0, 1, 12, 3, 2, 16, 17, 4}));
  EXPECT_EQ(mode_data::get("zom").default_score_limit, 3);
  EXPECT_EQ(mode_data::get("tdm").allowed_classes, (std::vector<int>{0, 1, 12, 3, 2, 16, 17}));
  const ModeData& ugc = mode_data::get("ugc");
  EXPECT_EQ(ugc.default_score_limit, 0);
  EXPECT_EQ(ugc.default_time_limit, 0.0);
  EXPECT_EQ(ugc.allowed_classes, (std::vector<int>{CLASS_UGCBUILDER}));
  EXPECT_EQ(ugc.title_string, "MAP_CREATOR");
  const ModeData& tc = mode_data::get("tc");
  EXPECT_TRUE(tc.mafia);
  EXPECT_EQ(tc.allowed_classes, (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(tc.default_score_limit, 5);
  EXPECT_EQ(mode_data::get("dia").default_score_limit, 15);
  EXPECT_EQ(mode_data::get("vip").default_score_limit, 3);

  ASSERT_EQ(mode_data::modes().size(), 13u);
  EXPECT_EQ(mode_data::modes()[2].code, "cctf");
}

TEST(ModeData, IdTables) {
  EXPECT_EQ(mode_data::mode_id_for_code("cctf"), 8);
  EXPECT_EQ(mode_data::mode_id_for_code("ugc"), 12);
  EXPECT_FALSE(mode_data::mode_id_for_code("arena").has_value());
  // Codes "ctf" and "cctf" both map to 8, so the way back can give just one of them, and "ctf" is
  // the answer. A round trip through the id therefore loses the classic variant.
  EXPECT_EQ(mode_data::code_for_mode_id(8), "ctf");
  // No row carries MODE_CCTF as its id, so looking it up finds nothing.
  EXPECT_FALSE(mode_data::code_for_mode_id(MODE_CCTF).has_value());
}

}  // namespace
}  // namespace tf
