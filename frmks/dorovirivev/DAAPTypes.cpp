/*
 * Maps DAAP content-code names to their four-letter codes and data types, and codes back to names.
 * A constant table of rows is turned, on the first lookup, into a dictionary keyed by name and a
 * hash keyed by numeric code; the lookup functions all read that one shared pair. Nothing changes
 * it afterwards, so lookups need no lock. Names are matched exactly, including case, and an
 * unknown name or code gives an empty string or 0 rather than an error.
 */
#include "dorovirivev/DAAPTypes.h"

#include <QHash>

#include <iterator>

namespace {

// One row of the source table. `code` has five characters: the four letters and the terminating
// zero.
struct DAAPContentCode
{
    char code[5];
    const char *type;
    const char *name;
};

// The content codes, in the order receivers and older servers list them.
constexpr DAAPContentCode kContentCodes[] = {
    {"mctc", "int", "unknown.playlistcount"},
    {"musr", "int", "unknown.serverrevision"},
    {"mdcl", "list", "dmap.dictionary"},
    {"mstt", "int", "dmap.status"},
    {"miid", "int", "dmap.itemid"},
    {"minm", "string", "dmap.itemname"},
    {"mikd", "byte", "dmap.itemkind"},
    {"mper", "long", "dmap.persistentid"},
    {"mcon", "list", "dmap.container"},
    {"mcti", "int", "dmap.containeritemid"},
    {"mpco", "int", "dmap.parentcontainerid"},
    {"msts", "string", "dmap.statusstring"},
    {"mimc", "int", "dmap.itemcount"},
    {"mrco", "int", "dmap.returnedcount"},
    {"mtco", "int", "dmap.specifiedtotalcount"},
    {"mlcl", "list", "dmap.listing"},
    {"mlit", "list", "dmap.listingitem"},
    {"mbcl", "list", "dmap.bag"},
    {"mdcl", "list", "dmap.dictionary"},
    {"msrv", "list", "dmap.serverinforesponse"},
    {"msau", "int", "dmap.authenticationmethod"},
    {"mslr", "byte", "dmap.loginrequired"},
    {"mpro", "version", "dmap.protocolversion"},
    {"apro", "version", "daap.protocolversion"},
    {"msal", "byte", "dmap.supportsuatologout"},
    {"msup", "byte", "dmap.supportsupdate"},
    {"mspi", "byte", "dmap.supportspersistentids"},
    {"msex", "byte", "dmap.supportsextensions"},
    {"msbr", "byte", "dmap.supportsbrowse"},
    {"msqy", "byte", "dmap.supportsquery"},
    {"msix", "byte", "dmap.supportsindex"},
    {"msrs", "byte", "dmap.supportsresolve"},
    {"mstm", "int", "dmap.timeoutinterval"},
    {"msdc", "int", "dmap.databasescount"},
    {"mccr", "list", "dmap.contentcodesresponse"},
    {"mcnm", "int", "dmap.contentcodesnumber"},
    {"mcna", "string", "dmap.contentcodesname"},
    {"mcty", "short", "dmap.contentcodestype"},
    {"mlog", "list", "dmap.loginresponse"},
    {"mlid", "int", "dmap.sessionid"},
    {"mupd", "list", "dmap.updateresponse"},
    {"msur", "int", "dmap.serverrevision"},
    {"muty", "byte", "dmap.updatetype"},
    {"mudl", "list", "dmap.deletedidlisting"},
    {"avdb", "list", "daap.serverdatabases"},
    {"abro", "list", "daap.databasebrowse"},
    {"abal", "list", "daap.browsealbumlistung"},
    {"abar", "list", "daap.browseartistlisting"},
    {"abcp", "list", "daap.browsecomposerlisting"},
    {"abgn", "list", "daap.browsegenrelisting"},
    {"adbs", "list", "daap.databasesongs"},
    {"asal", "string", "daap.songalbum"},
    {"asar", "string", "daap.songartist"},
    {"asbt", "short", "daap.songsbeatsperminute"},
    {"asbr", "short", "daap.songbitrate"},
    {"ascm", "string", "daap.songcomment"},
    {"asco", "byte", "daap.songcompilation"},
    {"asda", "date", "daap.songdateadded"},
    {"asdm", "date", "daap.songdatemodified"},
    {"asdc", "short", "daap.songdisccount"},
    {"asdn", "short", "daap.songdiscnumber"},
    {"asdb", "byte", "daap.songdisabled"},
    {"aseq", "string", "daap.songeqpreset"},
    {"asfm", "string", "daap.songformat"},
    {"asgn", "string", "daap.songgenre"},
    {"asdt", "string", "daap.songdescription"},
    {"asrv", "byte", "daap.songrelativevolume"},
    {"assr", "int", "daap.songsamplerate"},
    {"assz", "int", "daap.songsize"},
    {"asst", "int", "daap.songstarttime"},
    {"assp", "int", "daap.songstoptime"},
    {"astm", "int", "daap.songtime"},
    {"astc", "short", "daap.songtrackcount"},
    {"astn", "short", "daap.songtracknumber"},
    {"asur", "byte", "daap.songuserrating"},
    {"asyr", "short", "daap.songyear"},
    {"asdk", "byte", "daap.songdatakind"},
    {"asul", "string", "daap.songdataurl"},
    {"aply", "list", "daap.databaseplaylists"},
    {"abpl", "byte", "daap.baseplaylist"},
    {"apso", "list", "daap.playlistsongs"},
    {"prsv", "list", "daap.resolve"},
    {"arif", "list", "daap.resolveinfo"},
    {"aeNV", "int", "com.apple.itunes.norm-volume"},
    {"aeSP", "byte", "com.apple.itunes.smart-playlist"},
};

// Counts rows, not names: "dmap.dictionary" is listed twice, so the finished dictionary has 84
// entries. Adding or removing a row means changing this number as well.
static_assert(std::size(kContentCodes) == 85);

// Both directions of the lookup, built together so that they cannot disagree. `types` maps a name
// to a small dictionary with its code and type; `names` maps the code to the name.
struct Tables
{
    QVariantMap types;
    QHash<uint32_t, QString> names;

    Tables()
    {
        // Inserting an existing name replaces its entry, so the repeated "dmap.dictionary" row,
        // equal to the first, has no further effect.
        for (const DAAPContentCode &row : kContentCodes) {
            const uint32_t code = DAAPTag(row.code);
            // The code is stored as a signed 64-bit number, which holds every unsigned 32-bit
            // value; the readers cast it back to uint32_t without loss.
            types.insert(QString::fromLatin1(row.name),
                         QVariantMap{{DAAPTypeIDKey, qint64(code)}, {DAAPTypeTypeKey, QString::fromLatin1(row.type)}});
        }
        // The reverse map is made from the dictionary, so a name replaced there is not found here.
        for (auto it = types.cbegin(); it != types.cend(); ++it)
            names.insert(uint32_t(it.value().toMap().value(DAAPTypeIDKey).toLongLong()), it.key());
    }
};

const Tables &tables()
{
    // Built on the first call and kept until the process ends, which is what allows
    // TypesDictionary to hand out a reference instead of a copy.
    static const Tables made; // a thread-safe one-time initialisation
    return made;
}

} // namespace

const QVariantMap &TypesDictionary()
{
    return tables().types;
}

// The names come in the map's sorted key order, not in the order of the table, and each appears
// once.
QStringList DAAPTypeList()
{
    return tables().types.keys();
}

// "daap.songalbum" gives "string" and "dmap.itemid" gives "int". The null string for an unknown
// name differs from every type in the table.
QString DAAPDataTypeForName(const QString &name)
{
    const auto it = tables().types.constFind(name);
    return it == tables().types.cend() ? QString() : it.value().toMap().value(DAAPTypeTypeKey).toString();
}

// "dmap.itemid" gives the number DAAPTag makes of "miid". Callers must check for 0, the answer for
// an unknown name, before using the result as a code.
uint32_t DAAPIDForName(const QString &name)
{
    const auto it = tables().types.constFind(name);
    return it == tables().types.cend() ? 0 : uint32_t(it.value().toMap().value(DAAPTypeIDKey).toLongLong());
}

// The reverse of DAAPIDForName: the number for "miid" gives "dmap.itemid". A code that is not in
// the table gives a null string, the hash's default value, and adds no entry.
QString DAAPNameForID(uint32_t code)
{
    return tables().names.value(code);
}
