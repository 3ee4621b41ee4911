// Handlers bound to an object: a small value type holding the object and the
// function to run on it. Two handlers are equal when both parts are equal; an
// empty handler does nothing when called (and returns a value-initialised result).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

template <class R, class... Args> class TResultHandler {
public:
    using TThunk = R (*)(void*, Args...);

    TResultHandler() = default;
    TResultHandler(std::nullptr_t) {}
    // A free function with a context pointer, for callers that are not objects.
    TResultHandler(void* data, TThunk fn) : FData(data), FCode(fn) {}

    // Binds a member function: THandler<...>::Bind<&TClass::Method>(object).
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
        if constexpr (!std::is_void_v<R>)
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

// The usual handler: a procedure of the bound object.
template <class... Args> using THandler = TResultHandler<void, Args...>;

// MakeHandler<&TClass::Method>(object) deduces the result and the argument list.
template <class T> struct THandlerOf;
template <class C, class R, class... A> struct THandlerOf<R (C::*)(A...)> {
    using Type = TResultHandler<R, A...>;
};
template <auto Method, class C> auto MakeHandler(C* object) {
    using H = typename THandlerOf<decltype(Method)>::Type;
    return H::template Bind<Method>(object);
}
template <auto Method, class C> auto MakeResultHandler(C* object) {
    return MakeHandler<Method>(object);
}

// The plain event of every layer (ports, drivers, tags, the program): who sent it.
class TObject;
using TNotifyEvent = THandler<TObject*>;
