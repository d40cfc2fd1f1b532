// Stand-in (see ../README.md): a pointer that forgets a destroyed window.
#ifndef UPD_STANDIN_WX_WEAKREF_H
#define UPD_STANDIN_WX_WEAKREF_H

template <class T>
class wxWeakRef {
public:
    wxWeakRef();
    T* get() const;
    wxWeakRef& operator=(T* object);

private:
    T* m_object;
};

#endif
