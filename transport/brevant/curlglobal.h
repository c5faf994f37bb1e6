// libcurl's process-wide set-up.
#ifndef BREVANT_CURLGLOBAL_H
#define BREVANT_CURLGLOBAL_H

namespace brevant {

// curl_global_init, once per process, from any thread. Its counterpart is never
// called: another thread may still be in a transfer when the host lets go of
// the library, and the process's exit releases everything anyway.
bool ensureCurlGlobal();

} // namespace brevant

#endif // BREVANT_CURLGLOBAL_H
