// libssh 0.10 keeps the buffer of the agent's first key list when a login asks the agent a second
// time (an RSA key the server refused with "rsa-sha2-512" is offered again as "ssh-rsa"): one
// buffer per refused RSA login, until the process ends. (The library is built without frame
// pointers, so the leak is matched by the library's buffer allocation alone.)
extern "C" const char* __lsan_default_suppressions() { return "leak:ssh_buffer_new\n"; }
