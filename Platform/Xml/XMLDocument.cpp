/*
 * Parses XML with libxml2 and answers XPath queries on the tree. load reads a file within a size
 * limit and hands its bytes to parse, and both report failure as null. The nodes select returns
 * are plain pointers into the tree that State owns.
 */
#include "Platform/Xml/XMLDocument.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "Platform/Files/FileOps.h"

namespace tarvello {

namespace {
// Package documents are small; anything larger is not one.
constexpr std::size_t documentLimit = 64u << 20;

// Swallows the messages libxml2 would otherwise print to stderr.
void silentXMLErrors(void*, const char*, ...) {}
}  // namespace

struct XMLDocument::State {
    xmlDocPtr document = nullptr;
    ~State() {
        if (document) xmlFreeDoc(document);
    }
};

std::unique_ptr<XMLDocument> XMLDocument::load(const std::filesystem::path& path) {
    std::optional<std::string> bytes;
    try {
        UniqueFd fd = openRegularFileForReading(path);
        bytes = readAll(fd.get(), documentLimit);
    } catch (const std::exception&) {
        // An unreadable file is an ordinary answer here, so the exception ends at this point.
        return nullptr;
    }
    if (!bytes) return nullptr;
    return parse(*bytes);
}

std::unique_ptr<XMLDocument> XMLDocument::parse(const std::string& text) {
    // The handler belongs to libxml2, not to a document, so it is set before each parse.
    xmlSetGenericErrorFunc(nullptr, silentXMLErrors);
    // No XML_PARSE_NOENT (entities stay references), no DTD loading, no network.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr document = xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, options);
    if (!document) return nullptr;
    if (!xmlDocGetRootElement(document)) {
        // No State owns the tree yet, so it must be freed by hand.
        xmlFreeDoc(document);
        return nullptr;
    }
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<XMLDocument> result(new XMLDocument());
    result->state_ = std::make_unique<State>();
    result->state_->document = document;
    return result;
}

XMLDocument::~XMLDocument() = default;

std::vector<XMLDocument::Node> XMLDocument::select(const std::string& expression) const {
    return select(expression, Node{xmlDocGetRootElement(state_->document)});
}

std::vector<XMLDocument::Node> XMLDocument::select(const std::string& expression, Node context) const {
    std::vector<Node> nodes;
    xmlXPathContextPtr xpath = xmlXPathNewContext(state_->document);
    if (!xpath) return nodes;
    // Relative expressions start here; one beginning with "/" still starts at the document root.
    xpath->node = static_cast<xmlNodePtr>(context.handle);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), xpath);
    // Expressions yielding a number or string, such as count(*), select nothing.
    if (result && result->type == XPATH_NODESET && result->nodesetval) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr node = result->nodesetval->nodeTab[i];
            // Attributes and text nodes are passed over, so "@id" gives an empty list.
            if (node && node->type == XML_ELEMENT_NODE) nodes.push_back(Node{node});
        }
    }
    // Frees the result set; the nodes belong to the document and stay.
    if (result) xmlXPathFreeObject(result);
    xmlXPathFreeContext(xpath);
    return nodes;
}

std::string XMLDocument::text(Node node) {
    // libxml2 returns an allocated copy, to be released with xmlFree.
    xmlChar* content = xmlNodeGetContent(static_cast<xmlNodePtr>(node.handle));
    if (!content) return {};
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return text;
}

}  // namespace tarvello
