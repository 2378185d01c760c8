// Key packages, external senders, group infos and ratchet trees as they
// arrive from the network.
#include "vldave/dave_mls.h"

#include <cstdint>

using namespace vldave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bspan in(data, size);
    key_package kp;
    if (parse_key_package(in, kp)) {
        validate_key_package(kp);
        if (serialize_key_package(kp) != bytes(in.begin(), in.end())) __builtin_trap();
    }
    external_sender es;
    parse_external_sender(in, es);
    group_info gi;
    parse_group_info(in, gi);
    ratchet_tree tree;
    if (parse_ratchet_tree(in, tree)) {
        tree_hash(tree);
        ratchet_tree again;
        if (!parse_ratchet_tree(serialize_ratchet_tree(tree), again)) __builtin_trap();
    }
    return 0;
}
