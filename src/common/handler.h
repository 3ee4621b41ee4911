// Handlers bound to an object: a small value type holding the object and the
// function to run on it. Two handlers are equal when both parts are equal; an
// empty handler does nothing when called.
#pragma once

#include <type_traits>
#include <utility>

template <class... Args> class THandler {
public:
    using TThunk = void (*)(void*, Args...);

    THandler() = default;
    THandler(std::nullptr_t) {}
    // A free function with a context pointer, for callers that are not objects.
    THandler(void* data, TThunk fn) : FData(data), FCode(fn) {}

    // Binds a member function: THandler<...>::Bind<&TClass::Method>(object).
    template <auto Method, class C> static THandler Bind(C* object) {
        return THandler(static_cast<void*>(object), &Thunk<Method, C>);
    }

    bool Assigned() const { return FCode != nullptr; }
    explicit operator bool() const { return Assigned(); }
    void* Data() const { return FData; }
    TThunk Code() const { return FCode; }
    void Clear() {
        FData = nullptr;
        FCode = nullptr;
    }

    void operator()(Args... args) const {
        if (FCode)
            FCode(FData, std::forward<Args>(args)...);
    }

    friend bool operator==(const THandler& a, const THandler& b) {
        return a.FData == b.FData && a.FCode == b.FCode;
    }
    friend bool operator!=(const THandler& a, const THandler& b) { return !(a == b); }

private:
    template <auto Method, class C> static void Thunk(void* obj, Args... args) {
        (static_cast<C*>(obj)->*Method)(std::forward<Args>(args)...);
    }

    void* FData = nullptr;
    TThunk FCode = nullptr;
};

// Convenience: MakeHandler<&TClass::Method>(object) deduces the argument list.
template <class T> struct THandlerOf;
template <class C, class... A> struct THandlerOf<void (C::*)(A...)> {
    using Type = THandler<A...>;
};
template <auto Method, class C> auto MakeHandler(C* object) {
    using H = typename THandlerOf<decltype(Method)>::Type;
    return H::template Bind<Method>(object);
}

// A handler bound to an object whose function returns a value. Called empty, it
// returns a value-initialised R.
template <class R, class... Args> class TResultHandler {
public:
    using TThunk = R (*)(void*, Args...);

    TResultHandler() = default;
    TResultHandler(std::nullptr_t) {}
    TResultHandler(void* data, TThunk fn) : FData(data), FCode(fn) {}

    template <auto Method, class C> static TResultHandler Bind(C* object) {
        return TResultHandler(static_cast<void*>(object), &Thunk<Method, C>);
    }

    bool Assigned() const { return FCode != nullptr; }
    explicit operator bool() const { return Assigned(); }
    void* Data() const { return FData; }
    TThunk Code() const { return FCode; }
    void Clear() {
        FData = nullptr;
        FCode = nullptr;
    }

    R operator()(Args... args) const {
        if (FCode)
            return FCode(FData, std::forward<Args>(args)...);
        return R();
    }

    friend bool operator==(const TResultHandler& a, const TResultHandler& b) {
        return a.FData == b.FData && a.FCode == b.FCode;
    }
    friend bool operator!=(const TResultHandler& a, const TResultHandler& b) { return !(a == b); }

private:
    template <auto Method, class C> static R Thunk(void* obj, Args... args) {
        return (static_cast<C*>(obj)->*Method)(std::forward<Args>(args)...);
    }

    void* FData = nullptr;
    TThunk FCode = nullptr;
};

// MakeResultHandler<&TClass::Method>(object) deduces the result and argument list.
template <class T> struct TResultHandlerOf;
template <class C, class R, class... A> struct TResultHandlerOf<R (C::*)(A...)> {
    using Type = TResultHandler<R, A...>;
};
template <auto Method, class C> auto MakeResultHandler(C* object) {
    using H = typename TResultHandlerOf<decltype(Method)>::Type;
    return H::template Bind<Method>(object);
}
