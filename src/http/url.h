// Parts of URLs.
#pragma once

// Locates the host of a URL: stores its start in `*out_start` (when given) and
// returns its length; 0 when there is no host before the path, -1 when the
// host part is empty because it begins with ':'.
int url_host_span(const char *url, int length, const char **out_start);
