#pragma once
// Test hook of the HTTP client. Not used by the product.

// Replaces the connect time-out, the speed window and the speed floor of every later GET
// (values below 1 restore the defaults), so a test can show a slow or stalled server being
// abandoned without waiting a minute. Safe while another thread is in a GET.
void HTTPRequest_SetTimeoutsForTesting(long connectSeconds, long windowSeconds,
                                       long minBytesPerSecond = 0);
