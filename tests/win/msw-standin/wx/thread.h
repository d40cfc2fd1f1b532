// Stand-in (see ../README.md): the worker-thread base.
#ifndef UPD_STANDIN_WX_THREAD_H
#define UPD_STANDIN_WX_THREAD_H

class wxThread {
public:
    typedef void* ExitCode;
    virtual ~wxThread();

protected:
    virtual ExitCode Entry() = 0;
};

#endif
