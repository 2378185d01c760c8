// The service's own numbers that the session code branches on: message types,
// channel types and permission-overwrite targets, as they appear in the JSON
// of the REST API and the gateway. Only the values the relay tells apart are
// named; every other value is "something else" to it.
#pragma once

// Message "type".
#define DISCORD_MSG_DEFAULT 0
#define DISCORD_MSG_MEMBER_JOIN 7
#define DISCORD_MSG_BOOST 8 // 8 plain boost, 9-11 boost reaching tier 1-3
#define DISCORD_MSG_BOOST_TIER_3 11
#define DISCORD_MSG_REPLY 19
#define DISCORD_MSG_GUILD_INVITE_REMINDER 22 // 19-22 are ordinary chat lines

// Channel "type".
#define DISCORD_CHANNEL_TEXT 0
#define DISCORD_CHANNEL_DM 1
#define DISCORD_CHANNEL_GROUP_DM 3
#define DISCORD_CHANNEL_CATEGORY 4
#define DISCORD_CHANNEL_ANNOUNCEMENT 5
#define DISCORD_CHANNEL_FORUM 15
#define DISCORD_CHANNEL_MEDIA 16

// Permission overwrite "type".
#define DISCORD_OVERWRITE_ROLE 0
#define DISCORD_OVERWRITE_MEMBER 1

// Permission bits (the sets travel as decimal strings).
#define DISCORD_PERM_ADMINISTRATOR 0x8ull
#define DISCORD_PERM_VIEW_CHANNEL 0x400ull
