// libssh2 1.10 cannot free an SFTP handle whose CLOSE request could not be sent (the connection
// is already gone, e.g. after the server's sftp-server died): the handle and its pending read
// chunks stay allocated until the process ends. The transport closes every handle it opens; these
// are the allocations the library keeps after a lost connection. (The library is built without
// frame pointers, so its leaks are matched by the module: leaks of our own code still show.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh2.so\n"; }
