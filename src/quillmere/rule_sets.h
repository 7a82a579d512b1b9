// The rule files of the data directory, loaded into a new filter: at start
// and at every reload.
#pragma once

struct adblock_filter;

// Loads, in this order, rules/quillmere.txt, rules/daily.txt, rules/qm.dat
// (enciphered), the further files that rules/subscriptions.txt names, and
// rules/user.txt, into a new filter, and finishes it. Video mode loads only
// qm.dat and user.txt. Each file is logged; one that cannot be loaded is
// only reported. `accepted` (may be null) receives the count of accepted
// rules. Never null.
adblock_filter *load_rule_files(int *accepted);
