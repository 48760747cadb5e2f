/*
 * Holds the name tables behind the enum lookups in enums.h. Each member list is expanded once more
 * here, this time into a constant array of name and value rows, and the matching EnumTraits
 * specialisation hands that array out as a span. The arrays are never written and live as long as
 * the program, so the spans and the names in them stay valid.
 */
#include "gamedata/enums.h"

#include <array>

namespace tf {
namespace {

// The # operator turns the member's own spelling into the stored name, so renaming a member in a
// list also changes the text that enum_from_name accepts.
#define TF_ENUM_ENTRY(name, value) EnumMember{#name, value},

constexpr EnumMember ACTION_MEMBERS[] = {TF_ENUM_ACTION(TF_ENUM_ENTRY)};
constexpr EnumMember SCORE_MEMBERS[] = {TF_ENUM_SCORE(TF_ENUM_ENTRY)};
constexpr EnumMember SET_MEMBERS[] = {TF_ENUM_SET(TF_ENUM_ENTRY)};
constexpr EnumMember DAMAGE_MEMBERS[] = {TF_ENUM_DAMAGE(TF_ENUM_ENTRY)};
constexpr EnumMember TEAM_MEMBERS[] = {TF_ENUM_TEAM(TF_ENUM_ENTRY)};
constexpr EnumMember MODE_MEMBERS[] = {TF_ENUM_MODE(TF_ENUM_ENTRY)};
constexpr EnumMember CLASS_MEMBERS[] = {TF_ENUM_CLASS(TF_ENUM_ENTRY)};
constexpr EnumMember WEAPON_MEMBERS[] = {TF_ENUM_WEAPON(TF_ENUM_ENTRY)};
// Both parameters get the same macro, so the two members without a generated flat twin still have
// a row here.
constexpr EnumMember SCORE_REASON_MEMBERS[] = {TF_ENUM_SCORE_REASON(TF_ENUM_ENTRY, TF_ENUM_ENTRY)};
constexpr EnumMember KILL_MEMBERS[] = {TF_ENUM_KILL(TF_ENUM_ENTRY)};
constexpr EnumMember ENTITY_MEMBERS[] = {TF_ENUM_ENTITY(TF_ENUM_ENTRY)};
constexpr EnumMember DISCONNECT_MEMBERS[] = {TF_ENUM_DISCONNECT(TF_ENUM_ENTRY)};
constexpr EnumMember HIT_MEMBERS[] = {TF_ENUM_HIT(TF_ENUM_ENTRY)};
constexpr EnumMember CHAT_MEMBERS[] = {TF_ENUM_CHAT(TF_ENUM_ENTRY)};

#undef TF_ENUM_ENTRY

// These counts catch a row dropped from or added to a long list by accident. They count rows, not
// distinct values, and do not check the numbers themselves. The class count of 19 includes NOOF.
static_assert(std::size(SCORE_REASON_MEMBERS) == 251);
static_assert(std::size(KILL_MEMBERS) == 37);
static_assert(std::size(ENTITY_MEMBERS) == 40);
static_assert(std::size(WEAPON_MEMBERS) == 66);
static_assert(std::size(CLASS_MEMBERS) == 19);

}  // namespace

std::span<const EnumMember> EnumTraits<ACTION>::members() { return ACTION_MEMBERS; }
std::span<const EnumMember> EnumTraits<SCORE>::members() { return SCORE_MEMBERS; }
std::span<const EnumMember> EnumTraits<SET>::members() { return SET_MEMBERS; }
std::span<const EnumMember> EnumTraits<DAMAGE>::members() { return DAMAGE_MEMBERS; }
std::span<const EnumMember> EnumTraits<TEAM>::members() { return TEAM_MEMBERS; }
std::span<const EnumMember> EnumTraits<MODE>::members() { return MODE_MEMBERS; }
std::span<const EnumMember> EnumTraits<CLASS>::members() { return CLASS_MEMBERS; }
std::span<const EnumMember> EnumTraits<WEAPON>::members() { return WEAPON_MEMBERS; }
std::span<const EnumMember> EnumTraits<SCORE_REASON>::members() { return SCORE_REASON_MEMBERS; }
std::span<const EnumMember> EnumTraits<KILL>::members() { return KILL_MEMBERS; }
std::span<const EnumMember> EnumTraits<ENTITY>::members() { return ENTITY_MEMBERS; }
std::span<const EnumMember> EnumTraits<DISCONNECT>::members() { return DISCONNECT_MEMBERS; }
std::span<const EnumMember> EnumTraits<HIT>::members() { return HIT_MEMBERS; }
std::span<const EnumMember> EnumTraits<CHAT>::members() { return CHAT_MEMBERS; }

}  // namespace tf
