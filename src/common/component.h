// Component base: an owner destroys what it owns; a component knows when it is
// being restored (loading, reading) or destroyed, runs Loaded after restoring, and
// is told when a component it asked to watch is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TObject {
public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
};

enum TComponentStateFlag : uint32_t {
    csLoading = 1u << 0,
    csReading = 1u << 1,
    csDestroying = 1u << 2,
    csDesigning = 1u << 3,
};
using TComponentState = uint32_t;

enum TOperation : int32_t { opInsert = 0, opRemove = 1 };

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent* GetOwner() const { return FOwner; }
    const std::string& GetName() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    TComponentState GetComponentState() const { return FComponentState; }
    bool IsLoading() const { return (FComponentState & csLoading) != 0; }
    bool IsReading() const { return (FComponentState & csReading) != 0; }
    bool IsDestroying() const { return (FComponentState & csDestroying) != 0; }
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* GetComponent(int Index) const { return FComponents.at(Index); }

    // Restoring from a stored description: BeginLoading sets loading and reading;
    // EndLoading clears reading, then Loaded clears loading (and runs the hook).
    void BeginLoading();
    void EndLoading();

    // Ask to be told (Notification with opRemove) when AComponent is destroyed.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

    // Enters the destroying state (a destructor's first step; done by the base too).
    void Destroying();

    // Frees Component if it is not null (owned components remove themselves).
    static void Free(TComponent* Component) { delete Component; }

protected:
    virtual void Loaded();
    virtual void Notification(TComponent* AComponent, TOperation Operation);
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);

private:
    TComponent* FOwner = nullptr;
    std::string FName;
    TComponentState FComponentState = 0;
    std::vector<TComponent*> FComponents;
    std::vector<TComponent*> FFreeNotifies;
};
