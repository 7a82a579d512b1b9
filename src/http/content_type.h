// Response content-type classes, as request-type bits for the filter.
#pragma once

struct adblock_request;

// ORs the class bits of `content_type` (null when the response had none) into
// the request's flags, and sets is_html when the type contains "text/html".
void http_classify_content_type(adblock_request *request, const char *content_type);
