// Texts of the shared result codes.
#include "core/util.h"

#include <gtest/gtest.h>

TEST(ResultText, EachCodeHasItsOwnText) {
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {0, "success"},
        {-1, "failure"},
        {-2, "out of memory"},
        {-3, "file or write error"},
        {-4, "malformed KLP header"},
        {-5, "no token or authentication failed"},
        {-7, "file missing, empty, too large or not JSON"},
        {-6, "unknown error"}, // the gap in the numbering
        {-8, "unknown error"},
        {1, "unknown error"},
        {200, "unknown error"}, // an HTTP status is not a result code
    };
    for (const Case &c : cases)
        EXPECT_STREQ(vl_result_text(c.code), c.text) << "code " << c.code;
}
