// The connection budget: who gets a place, who gives way, and in what order.
#include "ConnectionBudget.h"
#include "DeadlineQueue.h"
#include "TestLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quill;
using Stage = ConnectionBudget::Stage;
using Refusal = ConnectionBudget::Refusal;

namespace {

// A budget and the names of the connections asked to go, in order.
struct Crowd {
    // Several tests set limits on this budget, such as MaxTotal, before anyone is admitted.
    std::shared_ptr<ConnectionBudget> budget = ConnectionBudget::Make();
    std::vector<std::string> gone;

    ConnectionBudget::Place Come(
        const std::string& name, const std::string& addr = "192.0.2.1", Refusal* refusal = nullptr)
    {
        // The callback records the name when the budget asks this connection to go. The Place that
        // Admit returns tests false when refused.
        return budget->Admit(
            addr, [this, name] { gone.push_back(name); }, refusal);
    }
};

} // namespace

TEST(ConnectionBudget, NewcomersTakeThePlacesOfTheOldestWaitingThenIdleNeverWorking)
{
    Crowd crowd;
    crowd.budget->MaxTotal = 4;
    auto working = crowd.Come("working");
    working.SetStage(Stage::Working);
    auto idle = crowd.Come("idle");
    idle.SetStage(Stage::Idle);
    auto waitingOld = crowd.Come("waiting-old");
    auto waitingNew = crowd.Come("waiting-new");
    EXPECT_EQ(crowd.budget->Count(), 4);

    // New places start as Waiting, so each newcomer takes the place of the oldest waiting one:
    // first waiting-old, then waiting-new.
    auto first = crowd.Come("first");
    auto second = crowd.Come("second");
    EXPECT_EQ(crowd.gone, (std::vector<std::string> { "waiting-old", "waiting-new" }));
    // Newcomers that have not logged in give way to the next ones before
    // the idle connection does.
    auto third = crowd.Come("third");
    // With "first" and "second" still waiting and "idle" idle, the oldest waiting connection,
    // "first", goes before the idle one.
    EXPECT_EQ(crowd.gone.back(), "first");
    second.SetStage(Stage::Working);
    third.SetStage(Stage::Working);
    auto fourth = crowd.Come("fourth"); // nobody waits: the idle one goes
    EXPECT_EQ(crowd.gone.back(), "idle");
    EXPECT_EQ(crowd.budget->Count(), 4);

    // Only working connections left: refused, and nobody is asked to go.
    fourth.SetStage(Stage::Working);
    Refusal why = Refusal::None;
    // All four places are Working, so the newcomer is refused with Full and gone stays at four
    // names.
    EXPECT_FALSE(crowd.Come("late", "192.0.2.9", &why));
    EXPECT_EQ(why, Refusal::Full);
    EXPECT_EQ(crowd.gone.size(), 4u);

    // A place given back is free again; one asked to go gives back nothing twice.
    idle.Release();
    // Both were already asked to go, so releasing them or dropping them changes nothing. The count
    // of 4 is working, second, third and fourth.
    waitingOld = {};
    EXPECT_EQ(crowd.budget->Count(), 4);
    working.Release();
    // Releasing a working place brings the count down to 3, so the next one is admitted.
    EXPECT_TRUE(crowd.Come("after"));
}

TEST(ConnectionBudget, AnAddressHoldsItsNumberAndNoMore)
{
    Crowd crowd;
    crowd.budget->MaxPerAddress = 2;
    auto a1 = crowd.Come("a1", "198.51.100.1");
    auto a2 = crowd.Come("a2", "198.51.100.1");
    Refusal why = Refusal::None;
    EXPECT_FALSE(crowd.Come("a3", "198.51.100.1", &why));
    EXPECT_EQ(why, Refusal::AddressFull);
    EXPECT_TRUE(crowd.Come("b1", "198.51.100.2"));
    // A refusal for a full address does not evict anyone. A connection from another address still
    // gets in.
    EXPECT_TRUE(crowd.gone.empty()); // a full address never costs another its place
    a1.Release();
    // Releasing a1 leaves one place at that address, so a3 fits.
    EXPECT_TRUE(crowd.Come("a3", "198.51.100.1"));
    EXPECT_EQ(crowd.budget->CountFrom("198.51.100.1"), 1); // a3 went with its temporary
}

TEST(ConnectionBudget, StageChangesMoveToTheBackOfTheNewStage)
{
    Crowd crowd;
    crowd.budget->MaxTotal = 2;
    auto a = crowd.Come("a");
    auto b = crowd.Come("b");
    a.SetStage(Stage::Idle);
    b.SetStage(Stage::Idle);
    a.SetStage(Stage::Working);
    // Each stage change puts the connection at the back of the new stage. Idle order is then b, a,
    // so c evicts b, the oldest idle one.
    a.SetStage(Stage::Idle); // a request answered: a now idles after b
    auto c = crowd.Come("c");
    EXPECT_EQ(crowd.gone, std::vector<std::string> { "b" });
    EXPECT_EQ(crowd.budget->CountIn(Stage::Idle), 1);
    EXPECT_EQ(crowd.budget->CountIn(Stage::Waiting), 1);
}

TEST(ConnectionBudget, APlaceOutlivesItsBudgetsOtherHolders)
{
    ConnectionBudget::Place place;
    {
        auto budget = ConnectionBudget::Make();
        // A null callback is accepted, and the Place stays usable after the last other holder of
        // its budget is gone.
        place = budget->Admit("192.0.2.1", nullptr);
    }
    place.SetStage(Stage::Working);
    place.Release();
    // After Release, the place tests false.
    EXPECT_FALSE(place);
}

TEST(DeadlineQueue, RunsDueActionsInOrderAndNeverCancelledOnes)
{
    test::EnsureApplication();
    DeadlineQueue queue;
    std::vector<int> ran;
    const auto now = DeadlineQueue::Clock::now();
    // At takes an absolute time. One already past still runs only later from the loop, as the
    // check below shows.
    auto late = queue.At(now + std::chrono::milliseconds(30), [&] { ran.push_back(3); });
    auto early = queue.At(now + std::chrono::milliseconds(10), [&] { ran.push_back(1); });
    auto cancelled = queue.At(now + std::chrono::milliseconds(20), [&] { ran.push_back(2); });
    auto atOnce = queue.At(now - std::chrono::seconds(1), [&] { ran.push_back(0); });
    EXPECT_TRUE(ran.empty()); // never inside At
    cancelled.Cancel();
    EXPECT_FALSE(cancelled.Pending());
    ASSERT_TRUE(test::WaitUntil([&] { return ran.size() == 3; }));
    // The actions run in deadline order, and the cancelled one is never run. Count 0 shows that
    // actions run and cancelled are no longer held.
    EXPECT_EQ(ran, (std::vector<int> { 0, 1, 3 }));
    EXPECT_FALSE(late.Pending());
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(DeadlineQueue, AHandleLetGoCancelsAndOneOutlivingItsQueueIsHarmless)
{
    test::EnsureApplication();
    bool ran = false;
    DeadlineQueue::Handle survivor;
    {
        DeadlineQueue queue;
        {
            // Letting the handle go cancels it, even with a zero delay, so after draining only the
            // survivor is still queued.
            auto dropped = queue.After(std::chrono::milliseconds(0), [&] { ran = true; });
        }
        survivor = queue.After(std::chrono::hours(1), [&] { ran = true; });
        test::DrainEvents();
        EXPECT_EQ(queue.Count(), 1u);
    }
    // When the queue is gone, the handle it gave reports nothing pending, and Cancel on it does
    // nothing.
    EXPECT_FALSE(survivor.Pending());
    survivor.Cancel();
    EXPECT_FALSE(ran);
}

TEST(DeadlineQueue, AnActionMayCancelOrAddOthers)
{
    test::EnsureApplication();
    DeadlineQueue queue;
    std::vector<std::string> ran;
    DeadlineQueue::Handle second;
    DeadlineQueue::Handle added;
    // Both actions have the same 5 ms delay, and first runs while second is still queued. Its
    // Cancel stops second, and an action added from inside an action still runs.
    auto first = queue.After(std::chrono::milliseconds(5), [&] {
        ran.push_back("first");
        second.Cancel();
        added = queue.After(std::chrono::milliseconds(0), [&] { ran.push_back("added"); });
    });
    second = queue.After(std::chrono::milliseconds(5), [&] { ran.push_back("second"); });
    ASSERT_TRUE(test::WaitUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string> { "first", "added" }));
}
