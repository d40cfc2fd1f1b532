// Intrusive reference counting for objects shared between threads (devices,
// USB connections, per-device backend state). Every holder keeps its own
// CVObjPtr; the last one to let go deletes the object on its own thread.
#ifndef CVOBJECT_H
#define CVOBJECT_H

#include <cstdint>
#include <mutex>

template <class T> class CVObjPtr;

class CVObject {
public:
    CVObject() = default;
    virtual ~CVObject() = default;

    CVObject(const CVObject&) = delete;
    CVObject& operator=(const CVObject&) = delete;

    // Drops one reference. Returns true when this call deleted the object.
    // An object that was never held (count 0) is deleted as well.
    bool Release();

private:
    template <class T> friend class CVObjPtr;

    // Only CVObjPtr raises the count.
    void AddReference();

    std::mutex m_countLock;
    int32_t m_count = 0;  // -1 marks a deleted object
};

template <class T>
class CVObjPtr {
public:
    CVObjPtr() = default;

    CVObjPtr(T* object) : m_object(object) {
        if (m_object)
            m_object->AddReference();
    }

    CVObjPtr(const CVObjPtr& other) : m_object(other.m_object) {
        if (m_object)
            m_object->AddReference();
    }

    // The new reference is taken before the old one is dropped, so assigning
    // a pointer to itself (or to another pointer to the same object) never
    // lets the object die in between.
    CVObjPtr& operator=(const CVObjPtr& other) {
        T* incoming = other.m_object;
        if (incoming)
            incoming->AddReference();
        if (m_object)
            m_object->Release();
        m_object = incoming;
        return *this;
    }

    ~CVObjPtr() {
        if (m_object)
            m_object->Release();
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    bool operator==(const CVObjPtr& other) const { return m_object == other.m_object; }
    bool operator!=(const CVObjPtr& other) const { return m_object != other.m_object; }

private:
    T* m_object = nullptr;
};

#endif
