// The service's own numbers that the session code branches on: message types
// and flags, component kinds, channel types and permission-overwrite targets,
// as they appear in the JSON of the REST API and the gateway. Only the values
// the relay tells apart are named; every other value is "something else" to
// it.
#pragma once

// Message "type".
#define DISCORD_MSG_DEFAULT 0
#define DISCORD_MSG_RECIPIENT_ADD 1 // group DM
#define DISCORD_MSG_RECIPIENT_REMOVE 2
#define DISCORD_MSG_CALL 3
#define DISCORD_MSG_CHANNEL_NAME_CHANGE 4
#define DISCORD_MSG_CHANNEL_ICON_CHANGE 5
#define DISCORD_MSG_CHANNEL_PINNED_MESSAGE 6
#define DISCORD_MSG_MEMBER_JOIN 7
#define DISCORD_MSG_BOOST 8 // 8 plain boost, 9-11 boost reaching tier 1-3
#define DISCORD_MSG_BOOST_TIER_3 11
#define DISCORD_MSG_CHANNEL_FOLLOW_ADD 12
#define DISCORD_MSG_THREAD_CREATED 18
#define DISCORD_MSG_REPLY 19
#define DISCORD_MSG_CHAT_INPUT_COMMAND 20
#define DISCORD_MSG_THREAD_STARTER 21
#define DISCORD_MSG_GUILD_INVITE_REMINDER 22 // 19-22 are ordinary chat lines
#define DISCORD_MSG_CONTEXT_MENU_COMMAND 23  // answered like 20
#define DISCORD_MSG_AUTO_MODERATION_ACTION 24
#define DISCORD_MSG_ROLE_SUBSCRIPTION_PURCHASE 25
#define DISCORD_MSG_STAGE_START 27
#define DISCORD_MSG_STAGE_END 28
#define DISCORD_MSG_STAGE_SPEAKER 29
#define DISCORD_MSG_STAGE_RAISE_HAND 30
#define DISCORD_MSG_STAGE_TOPIC 31
#define DISCORD_MSG_INCIDENT_ALERT_ENABLED 36 // 36-39 security notices
#define DISCORD_MSG_INCIDENT_ALERT_DISABLED 37
#define DISCORD_MSG_INCIDENT_REPORT_RAID 38
#define DISCORD_MSG_INCIDENT_REPORT_FALSE_ALARM 39
#define DISCORD_MSG_PURCHASE_NOTIFICATION 44
#define DISCORD_MSG_POLL_RESULT 46

// Message "flags" bits.
#define DISCORD_MSGF_IS_CROSSPOST (1 << 1) // a copy from a followed announcement channel
#define DISCORD_MSGF_IS_VOICE_MESSAGE (1 << 13)
#define DISCORD_MSGF_IS_COMPONENTS_V2 (1 << 15)

// "message_reference" "type": 0 a reply (also absent), 1 a forward.
#define DISCORD_REF_DEFAULT 0
#define DISCORD_REF_FORWARD 1

// Component "type".
#define DISCORD_COMP_ACTION_ROW 1
#define DISCORD_COMP_BUTTON 2
#define DISCORD_COMP_STRING_SELECT 3
#define DISCORD_COMP_CHANNEL_SELECT 8 // 3 and 5-8 are select menus
#define DISCORD_COMP_SECTION 9
#define DISCORD_COMP_TEXT_DISPLAY 10
#define DISCORD_COMP_CONTAINER 17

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
