// Getters for fields of the service's JSON objects (cJSON trees). Every
// lookup matches the key exactly, letter case included, as JSON names are
// case-sensitive: "Content" is not "content". A NULL object, a missing key
// and a value of another type all give the "absent" answer of the getter.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

// The string value, or NULL when absent or empty.
const char *json_string(const cJSON *obj, const char *key);
// The string value, "" included; NULL when absent.
const char *json_text(const cJSON *obj, const char *key);
// A number as int (cJSON saturates out-of-range values and drops fractions),
// or `fallback` when absent.
int json_int(const cJSON *obj, const char *key, int fallback);
// The same, telling absence apart: false (and *out untouched) when absent.
bool json_number(const cJSON *obj, const char *key, int *out);
// A number within 0..4294967295 (SSRCs use the whole range); false (and *out
// untouched) when absent or outside it. Fractions are dropped.
bool json_u32(const cJSON *obj, const char *key, uint32_t *out);
// 1 for JSON true, else 0 (false, absent, or not a boolean).
int json_bool_true(const cJSON *obj, const char *key);
// The array or object itself, or NULL when absent.
cJSON *json_array(const cJSON *obj, const char *key);
cJSON *json_object(const cJSON *obj, const char *key);
