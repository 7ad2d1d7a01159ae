package com.quorlex.app.desktop.testing;

import java.util.ArrayList;
import java.util.List;

/** Records the listener methods called on it and the threads that called them. */
public abstract class Recorder {
    private final List<String> calls = new ArrayList<>();
    private final List<Long> threads = new ArrayList<>();

    /** The kernel thread id of the caller; registered by the test runner. */
    static native long nativeThreadId();

    protected final synchronized void record(String method) {
        calls.add(method);
        threads.add(nativeThreadId());
    }

    public final synchronized String[] calls() {
        return calls.toArray(new String[0]);
    }

    public final synchronized long[] threads() {
        long[] ids = new long[threads.size()];
        for (int i = 0; i < ids.length; i++) {
            ids[i] = threads.get(i);
        }
        return ids;
    }
}
