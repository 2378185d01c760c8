// JSON field getters; see json.h. One lookup rule for all of them.
#include "core/json.h"

namespace {

cJSON *field(const cJSON *obj, const char *key) {
    return obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
}

} // namespace

const char *json_string(const cJSON *obj, const char *key) {
    const char *text = json_text(obj, key);
    return text && text[0] ? text : nullptr;
}

const char *json_text(const cJSON *obj, const char *key) {
    const cJSON *item = field(obj, key);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

int json_int(const cJSON *obj, const char *key, int fallback) {
    const cJSON *item = field(obj, key);
    return cJSON_IsNumber(item) ? item->valueint : fallback;
}

bool json_number(const cJSON *obj, const char *key, int *out) {
    const cJSON *item = field(obj, key);
    if (!cJSON_IsNumber(item)) return false;
    *out = item->valueint;
    return true;
}

bool json_u32(const cJSON *obj, const char *key, uint32_t *out) {
    const cJSON *item = field(obj, key);
    // The comparisons are false for NaN, so it is refused as well.
    if (!cJSON_IsNumber(item) || !(item->valuedouble >= 0 && item->valuedouble <= 4294967295.0))
        return false;
    *out = (uint32_t)item->valuedouble;
    return true;
}

int json_bool_true(const cJSON *obj, const char *key) {
    return cJSON_IsTrue(field(obj, key)) ? 1 : 0;
}

cJSON *json_array(const cJSON *obj, const char *key) {
    cJSON *item = field(obj, key);
    return cJSON_IsArray(item) ? item : nullptr;
}

cJSON *json_object(const cJSON *obj, const char *key) {
    cJSON *item = field(obj, key);
    return cJSON_IsObject(item) ? item : nullptr;
}
