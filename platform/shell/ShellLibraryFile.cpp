/*
 * Turns a library's XML into a ShellLibraryDescription and back through a Boost property tree,
 * where a dotted name such as "templateInfo.folderType" is a path of nested elements. Parsing is
 * lenient: a missing element leaves an empty string, false or no folders, while malformed XML or a
 * missing root element gives nothing. readShellLibraryFile loads the bytes and leaves the rest to
 * parseShellLibrary.
 */
#include "platform/shell/ShellLibraryFile.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <iterator>
#include <sstream>

namespace nimbora::platform {
namespace {

namespace pt = boost::property_tree;

constexpr char kRoot[] = "libraryDescription";
constexpr char kNamespace[] = "http://schemas.microsoft.com/windows/2009/library";
constexpr char kConnectors[] = "searchConnectorDescriptionList";
constexpr char kConnector[] = "searchConnectorDescription";

}  // namespace

std::optional<ShellLibraryDescription> parseShellLibrary(std::string_view xml) {
    pt::ptree tree;
    try {
        std::istringstream in{std::string(xml)};
        // Text is kept as it stands: a folder name may begin or end with blanks.
        pt::read_xml(in, tree);
    } catch (const pt::ptree_error&) {
        return std::nullopt;
    }
    const auto root = tree.get_child_optional(kRoot);
    if (!root) return std::nullopt;

    ShellLibraryDescription library;
    library.name = root->get("name", "");
    library.iconReference = root->get("iconReference", "");
    // Only the exact text "true" counts; a missing element or "True" gives false.
    library.pinnedToNavigationPane = root->get("isLibraryPinned", "") == "true";
    library.folderType = root->get("templateInfo.folderType", "");
    if (const auto connectors = root->get_child_optional(kConnectors)) {
        for (const auto& [key, connector] : *connectors) {
            // The tree also lists attributes and comments as children, under key names of their
            // own.
            if (key != kConnector) continue;
            const std::filesystem::path location(connector.get("simpleLocation.url", ""));
            // A missing url gives an empty path, which is not absolute and so is dropped here too.
            if (location.is_absolute()) library.folders.push_back(location);
        }
    }
    return library;
}

std::string formatShellLibrary(const ShellLibraryDescription& library) {
    pt::ptree root;
    root.put("<xmlattr>.xmlns", kNamespace);
    root.put("name", library.name);
    root.put("isLibraryPinned", library.pinnedToNavigationPane ? "true" : "false");
    root.put("iconReference", library.iconReference);
    if (!library.folderType.empty()) root.put("templateInfo.folderType", library.folderType);
    pt::ptree& connectors = root.put_child(kConnectors, pt::ptree());
    for (const std::filesystem::path& folder : library.folders) {
        pt::ptree connector;
        // The list is still empty for the first folder only, so just that one is marked as the
        // default.
        connector.put("isDefaultSaveLocation", connectors.empty() ? "true" : "false");
        // native() gives a plain string; streaming the path itself would put quotes around it.
        connector.put("simpleLocation.url", folder.native());
        connectors.push_back({kConnector, std::move(connector)});
    }
    pt::ptree tree;
    // add_child copies `root`, so the connectors must be filled in before this.
    tree.add_child(kRoot, root);
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 2));
    return out.str();
}

std::optional<ShellLibraryDescription> readShellLibraryFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string xml{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return parseShellLibrary(xml);
}

}  // namespace nimbora::platform
