// Message shapes: what a message says beyond its "content", as plain lines of
// text, and the one-line notices of the service's system messages.
//
// Today's service carries much of what a user reads outside "content":
// stickers, polls, forwards (message_snapshots), embeds, components, voice
// messages and thread starters. Each becomes a few lines after the message's
// own text. The lines are raw service text (UTF-8, with mentions and markup
// left in): the caller puts them through the same text pipeline as the
// content, so they come out styled and filtered like every other line.
//
// A system message becomes one line worded as the service's own client words
// it, filled from the message's own fields. Join and boost notices are not
// here: their sentences were fixed long before and the record code keeps them.
//
// Everything here only reads the message; no short IDs or images are issued,
// so the order of the session's side effects stays the record code's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "session/client_internal.h"

// Components nest (containers hold sections hold text displays); the bound
// stops a hostile tree from running the stack down.
#define MAX_COMPONENT_DEPTH 8
// A forward holds a message, whose own shapes are shown; a forward inside a
// forward is not a shape the service makes.
#define MAX_SHAPE_DEPTH 2
#define MAX_RECORD_ATTACHMENTS 255

namespace {

// Appends `line` as a line of its own.
void add_line(std::string *out, const std::string &line) {
    if (line.empty()) return;
    if (!out->empty()) out->push_back('\n');
    out->append(line);
}

std::string text_of(const cJSON *obj, const char *key) {
    const char *s = json_string(obj, key);
    return s ? s : "";
}

// An emoji as the text pipeline reads it: a custom one in its message form
// (so that it is shown by name like one in the content), a standard one as
// its character.
std::string emoji_text(const cJSON *emoji) {
    const char *name = json_string(emoji, "name");
    if (!name) return "";
    const char *id = json_string(emoji, "id");
    if (!id) return name;
    return std::string("<:") + name + ":" + id + ">";
}

const cJSON *field_named(const cJSON *embed, const char *name) {
    const cJSON *f = nullptr;
    cJSON_ArrayForEach(f, json_array(embed, "fields")) {
        if (text_equal(json_string(f, "name"), name)) return f;
    }
    return nullptr;
}

std::string field_value(const cJSON *embed, const char *name) {
    return text_of(field_named(embed, name), "value");
}

// The first embed of `type` ("poll_result", "auto_moderation_message").
const cJSON *embed_of_type(const cJSON *message, const char *type) {
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, json_array(message, "embeds")) {
        if (text_equal(json_string(e, "type"), type)) return e;
    }
    return nullptr;
}

void add_stickers(const cJSON *message, std::string *out) {
    // "sticker_items" is today's field; "stickers" the older full objects.
    const cJSON *list = json_array(message, "sticker_items");
    if (!list) list = json_array(message, "stickers");
    const cJSON *s = nullptr;
    cJSON_ArrayForEach(s, list) {
        const char *name = json_string(s, "name");
        if (name) add_line(out, std::string("[Sticker: ") + name + "]");
    }
}

std::string votes(long n) {
    return "(" + std::to_string(n) + (n == 1 ? " vote)" : " votes)");
}

// The count of answer `id` in the results; 0 for an answer nobody chose,
// which the service leaves out of the list.
long answer_count(const cJSON *results, int id) {
    const cJSON *a = nullptr;
    cJSON_ArrayForEach(a, json_array(results, "answer_counts")) {
        if (json_int(a, "id", -1) == id) return json_int(a, "count", 0);
    }
    return 0;
}

void add_poll(const cJSON *message, std::string *out) {
    const cJSON *poll = json_object(message, "poll");
    if (!poll) return;
    add_line(out, "Poll: " + text_of(json_object(poll, "question"), "text"));
    const cJSON *results = json_object(poll, "results");
    const cJSON *a = nullptr;
    cJSON_ArrayForEach(a, json_array(poll, "answers")) {
        const cJSON *media = json_object(a, "poll_media");
        std::string answer = text_of(media, "text");
        if (answer.empty()) answer = emoji_text(json_object(media, "emoji"));
        std::string line = "- " + answer;
        if (results) line += " " + votes(answer_count(results, json_int(a, "answer_id", -1)));
        add_line(out, line);
    }
}

void add_embeds(const cJSON *message, std::string *out) {
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, json_array(message, "embeds")) {
        add_line(out, text_of(json_object(e, "author"), "name"));
        add_line(out, text_of(e, "title"));
        add_line(out, text_of(e, "description"));
        const cJSON *f = nullptr;
        cJSON_ArrayForEach(f, json_array(e, "fields")) {
            std::string name = text_of(f, "name"), value = text_of(f, "value");
            if (name.empty() && value.empty()) continue;
            add_line(out, name + ": " + value);
        }
    }
}

bool is_select_menu(int type) {
    return type == DISCORD_COMP_STRING_SELECT ||
           (type >= DISCORD_COMP_STRING_SELECT + 2 && type <= DISCORD_COMP_CHANNEL_SELECT);
}

// A button or menu as the Mac shows it: its label in brackets. A menu
// without a placeholder shows the service client's own default.
std::string control_text(const cJSON *comp) {
    int type = json_int(comp, "type", 0);
    std::string label;
    if (type == DISCORD_COMP_BUTTON) {
        label = text_of(comp, "label");
        if (label.empty()) label = emoji_text(json_object(comp, "emoji"));
    } else if (is_select_menu(type)) {
        label = text_of(comp, "placeholder");
        if (label.empty()) label = "Make a selection";
    }
    return label.empty() ? "" : "[" + label + "]";
}

void add_components(const cJSON *list, int depth, std::string *out) {
    if (depth >= MAX_COMPONENT_DEPTH) return;
    const cJSON *comp = nullptr;
    cJSON_ArrayForEach(comp, list) {
        switch (json_int(comp, "type", 0)) {
        case DISCORD_COMP_TEXT_DISPLAY:
            add_line(out, text_of(comp, "content"));
            break;
        case DISCORD_COMP_SECTION:
            add_components(json_array(comp, "components"), depth + 1, out);
            add_line(out, control_text(json_object(comp, "accessory")));
            break;
        case DISCORD_COMP_CONTAINER:
            add_components(json_array(comp, "components"), depth + 1, out);
            break;
        case DISCORD_COMP_ACTION_ROW: {
            // A row's controls side by side, as the client lays them out.
            std::string row;
            const cJSON *child = nullptr;
            cJSON_ArrayForEach(child, json_array(comp, "components")) {
                std::string one = control_text(child);
                if (one.empty()) continue;
                if (!row.empty()) row.push_back(' ');
                row += one;
            }
            add_line(out, row);
            break;
        }
        default:
            add_line(out, control_text(comp));
            break;
        }
    }
}

void add_voice(const cJSON *message, std::string *out) {
    if (!(json_int(message, "flags", 0) & DISCORD_MSGF_IS_VOICE_MESSAGE)) return;
    double secs = 0;
    const cJSON *a = nullptr;
    cJSON_ArrayForEach(a, json_array(message, "attachments")) {
        const cJSON *d = cJSON_GetObjectItemCaseSensitive(a, "duration_secs");
        if (cJSON_IsNumber(d) && std::isfinite(d->valuedouble)) {
            secs = d->valuedouble;
            break;
        }
    }
    // Whole seconds, as the client's player shows them; a day bounds junk.
    long s = secs > 0 && secs < 86400 ? std::lround(secs) : 0;
    char line[48];
    snprintf(line, sizeof line, "[Voice message, %ld:%02ld]", s / 60, s % 60);
    add_line(out, line);
}

void add_body(const cJSON *message, int depth, std::string *out) {
    if (!cJSON_IsObject(message) || depth >= MAX_SHAPE_DEPTH) return;
    // A thread's first message in the thread is a pointer to the message the
    // thread was started from, which says what it says.
    if (json_int(message, "type", DISCORD_MSG_DEFAULT) == DISCORD_MSG_THREAD_STARTER) {
        add_body(json_object(message, "referenced_message"), depth + 1, out);
        return;
    }
    const char *content = json_string(message, "content");
    add_line(out, content ? content : "");
    const cJSON *snap = nullptr;
    cJSON_ArrayForEach(snap, json_array(message, "message_snapshots")) {
        std::string forwarded;
        add_body(json_object(snap, "message"), depth + 1, &forwarded);
        add_line(out, "Forwarded:");
        add_line(out, forwarded);
    }
    add_stickers(message, out);
    add_poll(message, out);
    // Embeds next to text of the message's own are link previews and the
    // like, which repeat what the text says; an embed-only message (a bot's)
    // says what it says only in them.
    if (!content) add_embeds(message, out);
    add_components(json_array(message, "components"), 0, out);
    add_voice(message, out);
}

// How long a call lasted, in the client's words ("a few seconds", "a
// minute", "5 minutes", "an hour", "2 hours", "a day", "3 days").
std::string call_length(int64_t secs) {
    if (secs < 45) return "a few seconds";
    if (secs < 90) return "a minute";
    int64_t min = (secs + 30) / 60;
    if (min < 45) return std::to_string(min) + " minutes";
    if (min < 90) return "an hour";
    int64_t hours = (min + 30) / 60;
    if (hours < 22) return std::to_string(hours) + " hours";
    if (hours < 36) return "a day";
    return std::to_string((hours + 12) / 24) + " days";
}

std::string user_name(const cJSON *user) {
    const char *name = user_display_name(user);
    return name ? name : "Unknown";
}

std::string guild_name(client *c, const cJSON *message) {
    const char *id = json_string(message, "guild_id");
    const char *name = json_string(client_find_guild(c, id ? id : c->current_guild_id), "name");
    return name ? name : "the server";
}

// A time in the relay's time zone, as the client shows a date and time.
std::string local_time(const char *iso) {
    time_t t = static_cast<time_t>(parse_iso_timestamp(iso));
    struct tm tm {};
    char buf[40];
    if (t <= 0 || !localtime_r(&t, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm))
        return "";
    return buf;
}

std::string call_notice(const cJSON *message, const std::string &who) {
    const cJSON *call = json_object(message, "call");
    const char *ended = json_string(call, "ended_timestamp");
    int64_t start = parse_iso_timestamp(json_string(message, "timestamp"));
    int64_t end = parse_iso_timestamp(ended);
    if (!ended || start <= 0 || end < start) return who + " started a call.";
    return who + " started a call that lasted " + call_length(end - start) + ".";
}

std::string group_notice(const cJSON *message, int type, const std::string &who) {
    const cJSON *target = cJSON_GetArrayItem(json_array(message, "mentions"), 0);
    std::string whom = user_name(target);
    if (type == DISCORD_MSG_RECIPIENT_ADD) return who + " added " + whom + " to the group.";
    const char *author_id = json_string(json_object(message, "author"), "id");
    if (!target || text_equal(json_string(target, "id"), author_id))
        return who + " left the group.";
    return who + " removed " + whom + " from the group.";
}

std::string automod_notice(const cJSON *message) {
    const cJSON *e = embed_of_type(message, "auto_moderation_message");
    std::string channel = field_value(e, "channel_id");
    // "<#id>" so that the channel is named as a channel mention is.
    std::string where = channel.empty() ? "" : " in <#" + channel + ">";
    std::string verb = field_value(e, "decision_outcome") == "flagged" ? "flagged" : "blocked";
    std::string line = "AutoMod has " + verb + " a message" + where;
    std::string said = text_of(e, "description");
    return said.empty() ? line + "." : line + ": " + said;
}

std::string subscription_notice(client *c, const cJSON *message, const std::string &who) {
    const cJSON *sub = json_object(message, "role_subscription_data");
    int months = std::max(1, json_int(sub, "total_months_subscribed", 1));
    std::string verb = json_bool_true(sub, "is_renewal") ? " renewed " : " joined ";
    return who + verb + text_of(sub, "tier_name") + " and has been a subscriber of " +
           guild_name(c, message) + " for " + std::to_string(months) +
           (months == 1 ? " month!" : " months!");
}

std::string purchase_notice(const cJSON *message, const std::string &who) {
    const cJSON *p =
        json_object(json_object(message, "purchase_notification"), "guild_product_purchase");
    std::string product = text_of(p, "product_name");
    return who + " has purchased " + (product.empty() ? "a product" : product) + "!";
}

std::string poll_result_notice(const cJSON *message, const std::string &who) {
    const cJSON *e = embed_of_type(message, "poll_result");
    std::string line = who + "'s poll " + field_value(e, "poll_question_text") + " has closed.";
    std::string winner = field_value(e, "victor_answer_text");
    if (winner.empty()) {
        // An emoji-only answer wins by its emoji.
        cJSON *emoji = cJSON_CreateObject();
        std::string id = field_value(e, "victor_answer_emoji_id"),
                    name = field_value(e, "victor_answer_emoji_name");
        if (!name.empty()) cJSON_AddStringToObject(emoji, "name", name.c_str());
        if (!id.empty()) cJSON_AddStringToObject(emoji, "id", id.c_str());
        winner = emoji_text(emoji);
        cJSON_Delete(emoji);
    }
    if (winner.empty()) return line + " There was no winner.";
    std::string n = field_value(e, "victor_answer_votes");
    return line + " Winner: " + winner +
           (n.empty() ? "" : " " + votes(strtol(n.c_str(), nullptr, 10)));
}

// The system messages message_notice_text words.
bool is_notice_type(int type) {
    switch (type) {
    case DISCORD_MSG_RECIPIENT_ADD:
    case DISCORD_MSG_RECIPIENT_REMOVE:
    case DISCORD_MSG_CALL:
    case DISCORD_MSG_CHANNEL_NAME_CHANGE:
    case DISCORD_MSG_CHANNEL_ICON_CHANGE:
    case DISCORD_MSG_CHANNEL_PINNED_MESSAGE:
    case DISCORD_MSG_CHANNEL_FOLLOW_ADD:
    case DISCORD_MSG_THREAD_CREATED:
    case DISCORD_MSG_AUTO_MODERATION_ACTION:
    case DISCORD_MSG_ROLE_SUBSCRIPTION_PURCHASE:
    case DISCORD_MSG_STAGE_START:
    case DISCORD_MSG_STAGE_END:
    case DISCORD_MSG_STAGE_SPEAKER:
    case DISCORD_MSG_STAGE_RAISE_HAND:
    case DISCORD_MSG_STAGE_TOPIC:
    case DISCORD_MSG_INCIDENT_ALERT_ENABLED:
    case DISCORD_MSG_INCIDENT_ALERT_DISABLED:
    case DISCORD_MSG_INCIDENT_REPORT_RAID:
    case DISCORD_MSG_INCIDENT_REPORT_FALSE_ALARM:
    case DISCORD_MSG_PURCHASE_NOTIFICATION:
    case DISCORD_MSG_POLL_RESULT:
        return true;
    default:
        return false;
    }
}

} // namespace

void message_shape_text(const cJSON *message, std::string *out) {
    if (!out) return;
    add_body(message, 0, out);
}

bool message_notice_text(client *c, const cJSON *message, std::string *out) {
    if (!c || !out) return false;
    int type = json_int(message, "type", DISCORD_MSG_DEFAULT);
    if (!is_notice_type(type)) return false;
    std::string who = user_name(json_object(message, "author"));
    std::string said = text_of(message, "content");
    switch (type) {
    case DISCORD_MSG_RECIPIENT_ADD:
    case DISCORD_MSG_RECIPIENT_REMOVE:
        *out = group_notice(message, type, who);
        return true;
    case DISCORD_MSG_CALL:
        *out = call_notice(message, who);
        return true;
    case DISCORD_MSG_CHANNEL_NAME_CHANGE:
        *out = who + " changed the channel name: " + said;
        return true;
    case DISCORD_MSG_CHANNEL_ICON_CHANGE:
        *out = who + " changed the channel icon.";
        return true;
    case DISCORD_MSG_CHANNEL_PINNED_MESSAGE:
        *out = who + " pinned a message to this channel.";
        return true;
    case DISCORD_MSG_CHANNEL_FOLLOW_ADD:
        *out = who + " has added " + said +
               " to this channel. Its most important updates will show up here.";
        return true;
    case DISCORD_MSG_THREAD_CREATED:
        *out = who + " started a thread: " + said;
        return true;
    case DISCORD_MSG_AUTO_MODERATION_ACTION:
        *out = automod_notice(message);
        return true;
    case DISCORD_MSG_ROLE_SUBSCRIPTION_PURCHASE:
        *out = subscription_notice(c, message, who);
        return true;
    case DISCORD_MSG_PURCHASE_NOTIFICATION:
        *out = purchase_notice(message, who);
        return true;
    case DISCORD_MSG_STAGE_START:
        *out = who + " started " + said;
        return true;
    case DISCORD_MSG_STAGE_END:
        *out = who + " ended " + said;
        return true;
    case DISCORD_MSG_STAGE_SPEAKER:
        *out = who + " is now a speaker.";
        return true;
    case DISCORD_MSG_STAGE_RAISE_HAND:
        *out = who + " requested to speak.";
        return true;
    case DISCORD_MSG_STAGE_TOPIC:
        *out = who + " changed the Stage topic: " + said;
        return true;
    case DISCORD_MSG_INCIDENT_ALERT_ENABLED: {
        // "content" is the time the actions end.
        std::string until = local_time(json_string(message, "content"));
        *out = who + " enabled security actions" + (until.empty() ? "." : " until " + until + ".");
        return true;
    }
    case DISCORD_MSG_INCIDENT_ALERT_DISABLED:
        *out = who + " disabled security actions.";
        return true;
    case DISCORD_MSG_INCIDENT_REPORT_RAID:
        *out = who + " reported a raid in " + guild_name(c, message) + ".";
        return true;
    case DISCORD_MSG_INCIDENT_REPORT_FALSE_ALARM:
        *out = who + " reported a false alarm in " + guild_name(c, message) + ".";
        return true;
    case DISCORD_MSG_POLL_RESULT:
        *out = poll_result_notice(message, who);
        return true;
    default:
        return false;
    }
}

bool message_is_reply(const cJSON *message) {
    const cJSON *ref = json_object(message, "message_reference");
    if (!json_string(ref, "message_id")) return false;
    // A forward, a crosspost and a thread starter point at their original
    // message too, but nobody answered anyone.
    if (json_int(ref, "type", DISCORD_REF_DEFAULT) != DISCORD_REF_DEFAULT) return false;
    if (json_int(message, "flags", 0) & DISCORD_MSGF_IS_CROSSPOST) return false;
    int type = json_int(message, "type", DISCORD_MSG_DEFAULT);
    // A notice names its subject (the pinned message, the new thread) the
    // same way; it is one line of its own.
    return type != DISCORD_MSG_THREAD_STARTER && !is_notice_type(type);
}

void message_attachments(const cJSON *message, std::vector<const cJSON *> *out) {
    if (!out) return;
    out->clear();
    auto take = [out](const cJSON *list) {
        const cJSON *a = nullptr;
        cJSON_ArrayForEach(a, list) {
            if (out->size() >= MAX_RECORD_ATTACHMENTS) return;
            out->push_back(a);
        }
    };
    take(json_array(message, "attachments"));
    // A forward's pictures and files are the forwarded message's.
    const cJSON *snap = nullptr;
    cJSON_ArrayForEach(snap, json_array(message, "message_snapshots"))
        take(json_array(json_object(snap, "message"), "attachments"));
}
