#pragma once
/// A reference to a file that exists (by its path).

#include <QString>

#include <memory>

class FNFileRef
{
public:
    /// A reference to the file or folder at the path; null when nothing is there.
    static std::shared_ptr<FNFileRef> refWithPath(const QString &path);

    /// The absolute path.
    const QString &path() const { return m_path; }
    /// The last path component.
    QString fileName() const;
    bool exists() const;

    bool operator==(const FNFileRef &other) const { return m_path == other.m_path; }

    explicit FNFileRef(QString absolutePath) : m_path(std::move(absolutePath)) {}

private:
    QString m_path;
};
