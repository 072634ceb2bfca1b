#pragma once
/// The applications the desktop knows (its desktop entries), for the source menu: which of them
/// run now, and references to them made without reading every entry again. The entries are read
/// once and again only when a folder they lie in changes (an entry edited in place, which leaves
/// its folder as it was, is seen at the next change of the folder).

#include "virirez/FNApplicationReference.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

struct LMKRunningApplication {
    std::shared_ptr<FNApplicationReference> application; ///< made from its desktop entry
    bool playing = false;                                 ///< it has a stream on the sound server
};

class LMKApplicationCatalog
{
public:
    static LMKApplicationCatalog &shared();

    /// The applications with a desktop entry that run now, never this process: first those that
    /// play (streams of the sound server, judged as capture judges them), then those that run
    /// (a process of this user runs the entry's program); each group by name.
    std::vector<LMKRunningApplication> runningApplications();

    /// What FNApplicationReference::applicationReferenceWithPath makes of the path, from the
    /// entries read already; null when there is no application there.
    std::shared_ptr<FNApplicationReference> applicationWithPath(const QString &path);

    /// The path that stands for the application in lists: the file of its desktop entry when it
    /// was given by a program that has one, else its own path.
    QString listedPath(const FNApplicationReference &application);

    /// The same application: the same file, or the same desktop entry running the same program.
    static bool isSameApplication(const FNApplicationReference &a, const FNApplicationReference &b);

    struct Entry;
    struct Index;

private:
    LMKApplicationCatalog();
    /// The index, read again when its folders changed. Called with m_mutex held.
    const Index &index();

    std::mutex m_mutex;
    std::shared_ptr<Index> m_index;
};
