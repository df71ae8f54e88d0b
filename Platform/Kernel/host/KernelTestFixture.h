/*
 * KernelTestFixture.h - GoogleTest fixture for code that runs on the
 * stand-in kernel. Header-only; link the CMake target ntoskrnl_test_fixture.
 *
 * SetUp resets the kernel. TearDown fails the test for every verifier
 * violation left recorded and for every pool block still allocated, then
 * resets the kernel again. The verifier stays fatal (abort at the faulting
 * call) unless a test asks for record mode to provoke a violation on purpose;
 * such a test takes the violations it expected with TakeViolations().
 */
#pragma once

#include <KernelHost.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { KhReset(); }

    void TearDown() override
    {
        /* Leaks become recorded violations here instead of aborting. */
        KhVerifierSetMode(KH_VERIFIER_MODE::Record);
        const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string Context = std::string("end of test ") + Info->test_suite_name() + "." + Info->name();
        KhPoolCheckLeaks({}, Context.c_str());
        for (const KH_VIOLATION_RECORD &V : KhVerifierViolations())
            ADD_FAILURE() << "kernel verifier: " << KhViolationName(V.Kind) << "\n" << V.Report;
        KhReset();
    }

    /* Switches the verifier to record mode for a test that provokes
       violations on purpose. */
    static void RecordViolations() { KhVerifierSetMode(KH_VERIFIER_MODE::Record); }

    /* Returns and clears what the verifier recorded. */
    static std::vector<KH_VIOLATION_RECORD> TakeViolations()
    {
        std::vector<KH_VIOLATION_RECORD> Records = KhVerifierViolations();
        KhVerifierClear();
        return Records;
    }

    /* The kinds recorded so far, cleared. */
    static std::vector<KH_VIOLATION> TakeViolationKinds()
    {
        std::vector<KH_VIOLATION> Kinds;
        for (const KH_VIOLATION_RECORD &V : TakeViolations())
            Kinds.push_back(V.Kind);
        return Kinds;
    }
};
